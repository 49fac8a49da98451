package dev.shelfd.launcher;

import java.util.concurrent.Executor;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The launcher's shared threads: one timer for every start deadline, kill
 * after a grace and supervisor back-off, and a pool on which every callback
 * of the app runs. All are daemon threads that end when idle, so a launcher
 * that serves nothing holds no thread.
 */
final class Threads {
    private Threads() {
    }

    /** Start deadlines, kills after a grace, the supervisor's back-off. Never runs app code. */
    static final ScheduledThreadPoolExecutor TIMER = timer();

    /**
     * The app's callbacks and dependent stages. A pool that grows as needed,
     * so that a callback that blocks delays no other; its threads end after
     * ten idle seconds.
     */
    static final Executor CALLBACKS = callbacks();

    private static ScheduledThreadPoolExecutor timer() {
        ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1, task -> daemon("shelfd-timer", task));
        timer.setKeepAliveTime(10, TimeUnit.SECONDS);
        timer.allowCoreThreadTimeOut(true);
        timer.setRemoveOnCancelPolicy(true);
        return timer;
    }

    private static Executor callbacks() {
        AtomicInteger count = new AtomicInteger();
        return new ThreadPoolExecutor(0, Integer.MAX_VALUE, 10, TimeUnit.SECONDS, new SynchronousQueue<Runnable>(),
                task -> daemon("shelfd-callback-" + count.incrementAndGet(), task));
    }

    /** A daemon thread, not started. */
    static Thread daemon(String name, Runnable body) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        return thread;
    }
}
