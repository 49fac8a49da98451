package dev.shelfd.launcher;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

/**
 * Keeps one server running for an app: starts it, starts it again after it
 * ended for {@link ShelfExit.Reason#CARD_CHANGED} (at once when the data
 * directory is still there, as when the app renamed a book in it; else once
 * the app says {@link #cardIsBack()}), and after a failure or a kill, with a
 * back-off, and gives up after too many failures in a row. Nothing blocks the
 * caller; the listener is called on a thread of the launcher (post to the
 * main thread for the UI).
 *
 * <p>Back-off: a server that ran at least {@code stableAfter} (60 s by
 * default) ends the streak. After it, the first start is at once; each
 * further one in the streak waits {@code firstDelay}, twice that, four times
 * ... up to {@code maxDelay} (1 s and 60 s by default). The streak counts
 * every end; {@code giveUpAfter} (5) failures among them (failed, killed, no
 * start-up line in time, not a card change) give up.
 */
public final class ShelfSupervisor {

    /** What the supervisor does now. */
    public enum State {
        /** Not started yet, or stopped by {@link #stop}. */
        STOPPED,
        /** A server is starting. */
        STARTING,
        /** A server runs ({@link #server()}), perhaps in the error state. */
        RUNNING,
        /** The card changed and the data directory is gone: waiting for {@link #cardIsBack()}. */
        WAITING_FOR_CARD,
        /** Waiting out the back-off before the next start. */
        BACKING_OFF,
        /** Too many failures in a row; {@link #start()} or {@link #cardIsBack()} tries again. */
        GAVE_UP
    }

    /**
     * Told what happens, on a thread of the launcher: for each server,
     * {@code onStarted} before {@code onEnded}.
     */
    public interface Listener {
        /**
         * A server has started; fetch from {@link ShelfServer#baseUrl()}.
         *
         * @param server the server, perhaps in the error state
         */
        void onStarted(ShelfServer server);

        /**
         * A server ended, or did not start.
         *
         * @param exit how and why
         * @param next what the supervisor does now: WAITING_FOR_CARD,
         *        BACKING_OFF, STARTING (again at once) or GAVE_UP
         */
        default void onEnded(ShelfExit exit, State next) {
        }
    }

    /** The time and the timer: the system's, or a test's. */
    interface Clock {
        long nowNanos();

        /** Runs the task after the delay; the result cancels it. */
        Runnable schedule(Runnable task, long delayNanos);
    }

    /** What starts a server ({@link Shelfd#startAsync}) and looks for its folder, or a test's stand-in. */
    interface Starter {
        CompletableFuture<ShelfServer> start(long timeoutNanos);

        boolean dataDirIsThere();
    }

    private final Starter starter;
    private final Clock clock;
    private final Listener listener;
    private final long startTimeoutNanos;
    private final long firstDelayNanos;
    private final long maxDelayNanos;
    private final long stableAfterNanos;
    private final int giveUpAfter;

    // Guarded by this. generation tells the callbacks of an old server or
    // timer from those of the current one.
    private State state = State.STOPPED;
    private long generation;
    private ShelfServer server;
    private ShelfExit lastExit;
    private long startedAt;
    private int streak;
    private int failures;
    private Runnable pendingStart;
    private long toLaunch;

    ShelfSupervisor(Builder builder, Starter starter, Clock clock) {
        this.starter = starter;
        this.clock = clock;
        listener = builder.listener;
        startTimeoutNanos = builder.startTimeoutNanos;
        firstDelayNanos = builder.firstDelayNanos;
        maxDelayNanos = builder.maxDelayNanos;
        stableAfterNanos = builder.stableAfterNanos;
        giveUpAfter = builder.giveUpAfter;
    }

    /**
     * @param shelfd the settings every server is started with
     * @param listener told when a server has started or ended
     * @return a builder with the default start timeout (10 s) and back-off
     */
    public static Builder builder(Shelfd shelfd, Listener listener) {
        return new Builder(shelfd, listener);
    }

    /** Starts a server, unless one runs or is on its way. Returns at once. */
    public void start() {
        synchronized (this) {
            if (state != State.STOPPED && state != State.GAVE_UP) return;
            streak = 0;
            failures = 0;
            launch();
        }
        kick();
    }

    /**
     * The app's word that the card (the data directory) is there again: a
     * server is started when the last one ended for a card change (after the
     * back-off), when it runs in the error state (the old one is stopped), or
     * after the supervisor gave up. Returns at once.
     */
    public void cardIsBack() {
        ShelfServer replaced = null;
        synchronized (this) {
            switch (state) {
                case WAITING_FOR_CARD:
                    startAfter(delay());
                    break;
                case RUNNING:
                    if (!server.inErrorState()) break;
                    replaced = server;
                    server = null;
                    launch();
                    break;
                case GAVE_UP:
                    streak = 0;
                    failures = 0;
                    launch();
                    break;
                default:
                    break;
            }
        }
        if (replaced != null) replaced.stop(2, TimeUnit.SECONDS);
        kick();
    }

    /**
     * Stops the server and every start to come. Returns at once.
     *
     * @param grace how long the server has after SIGTERM before it is killed
     * @param unit the unit of grace
     * @return completed once the server has ended (at once when none ran),
     *         with its exit, or null when none ran
     */
    public CompletableFuture<ShelfExit> stop(long grace, TimeUnit unit) {
        ShelfServer running;
        synchronized (this) {
            state = State.STOPPED;
            generation++;
            cancelPendingStart();
            toLaunch = 0;
            running = server;
            server = null;
        }
        if (running == null) return CompletableFuture.completedFuture(null);
        return running.stop(grace, unit);
    }

    /** @return what the supervisor does now */
    public synchronized State state() {
        return state;
    }

    /** @return the running server, or null */
    public synchronized ShelfServer server() {
        return server;
    }

    /** @return how the last server ended, or null */
    public synchronized ShelfExit lastExit() {
        return lastExit;
    }

    // Holding the lock: the start is made by kick(), once the lock is
    // released, since a start that fails at once calls back on this thread.
    private void launch() {
        cancelPendingStart();
        state = State.STARTING;
        toLaunch = ++generation;
        startedAt = clock.nowNanos();
    }

    private void kick() {
        long current;
        synchronized (this) {
            current = toLaunch;
            toLaunch = 0;
        }
        if (current == 0) return;
        starter.start(startTimeoutNanos).whenComplete((started, failure) -> started(current, started, failure));
    }

    private void started(long launched, ShelfServer started, Throwable failure) {
        synchronized (this) {
            if (launched != generation) {
                // stopped, or replaced, meanwhile
                if (started != null) started.stop(2, TimeUnit.SECONDS);
                return;
            }
            if (started != null) {
                state = State.RUNNING;
                server = started;
            }
        }
        if (started == null) {
            ended(launched, startFailure(failure), false);
            return;
        }
        try {
            listener.onStarted(started);
        } finally {
            started.ended().thenAccept(exit -> ended(launched, exit, true));
        }
    }

    private static ShelfExit startFailure(Throwable failure) {
        Throwable cause = failure;
        while ((cause instanceof CompletionException || cause instanceof ExecutionException)
                && cause.getCause() != null) {
            cause = cause.getCause();
        }
        if (cause instanceof ShelfStartException) return ((ShelfStartException) cause).exit();
        return new ShelfExit(ShelfExit.Reason.FAILED, ShelfExit.NO_STATUS, String.valueOf(cause));
    }

    private void ended(long launched, ShelfExit exit, boolean ran) {
        State next;
        synchronized (this) {
            if (launched != generation) return;
            server = null;
            lastExit = exit;
            if (ran && clock.nowNanos() - startedAt >= stableAfterNanos) {
                streak = 0;
                failures = 0;
            }
            streak++;
            if (exit.reason() == ShelfExit.Reason.CARD_CHANGED) {
                // An entry changed while the folder stays (the app renamed a
                // book): no card to wait for.
                if (starter.dataDirIsThere()) {
                    startAfter(delay());
                } else {
                    state = State.WAITING_FOR_CARD;
                }
            } else if (++failures >= giveUpAfter) {
                state = State.GAVE_UP;
            } else {
                startAfter(delay());
            }
            next = state;
        }
        try {
            listener.onEnded(exit, next);
        } finally {
            kick();
        }
    }

    // The wait before the next start: none for the first of a streak.
    private long delay() {
        if (streak <= 1) return 0;
        long delay = firstDelayNanos;
        for (int i = 2; i < streak && delay < maxDelayNanos; i++) delay *= 2;
        return Math.min(delay, maxDelayNanos);
    }

    // Holding the lock.
    private void startAfter(long delayNanos) {
        if (delayNanos <= 0) {
            launch();
            return;
        }
        state = State.BACKING_OFF;
        long waiting = generation;
        pendingStart = clock.schedule(() -> {
            synchronized (this) {
                if (waiting == generation && state == State.BACKING_OFF) launch();
            }
            kick();
        }, delayNanos);
    }

    private void cancelPendingStart() {
        if (pendingStart != null) pendingStart.run();
        pendingStart = null;
    }

    /** The supervisor's settings. */
    public static final class Builder {
        private final Shelfd shelfd;
        private final Listener listener;
        private long startTimeoutNanos = TimeUnit.SECONDS.toNanos(10);
        private long firstDelayNanos = TimeUnit.SECONDS.toNanos(1);
        private long maxDelayNanos = TimeUnit.SECONDS.toNanos(60);
        private long stableAfterNanos = TimeUnit.SECONDS.toNanos(60);
        private int giveUpAfter = 5;

        private Builder(Shelfd shelfd, Listener listener) {
            if (shelfd == null || listener == null) throw new NullPointerException("shelfd and listener are required");
            this.shelfd = shelfd;
            this.listener = listener;
        }

        /**
         * @param timeout how long a server has to give its start-up line
         * @param unit the unit of timeout
         * @return this builder
         */
        public Builder startTimeout(long timeout, TimeUnit unit) {
            startTimeoutNanos = unit.toNanos(timeout);
            return this;
        }

        /**
         * @param first the wait before the second start of a streak
         * @param max the longest wait
         * @param unit the unit of both
         * @return this builder
         */
        public Builder backoff(long first, long max, TimeUnit unit) {
            firstDelayNanos = unit.toNanos(first);
            maxDelayNanos = unit.toNanos(max);
            return this;
        }

        /**
         * @param time how long a server must have run for its end to start a
         *        new streak
         * @param unit the unit of time
         * @return this builder
         */
        public Builder stableAfter(long time, TimeUnit unit) {
            stableAfterNanos = unit.toNanos(time);
            return this;
        }

        /**
         * @param failures how many failures in a streak make it give up
         * @return this builder
         */
        public Builder giveUpAfter(int failures) {
            giveUpAfter = failures;
            return this;
        }

        /** @return the supervisor, not started yet */
        public ShelfSupervisor build() {
            Starter starter = new Starter() {
                @Override
                public CompletableFuture<ShelfServer> start(long timeoutNanos) {
                    return shelfd.startAsync(timeoutNanos, TimeUnit.NANOSECONDS);
                }

                @Override
                public boolean dataDirIsThere() {
                    return shelfd.dataDir().isDirectory();
                }
            };
            return new ShelfSupervisor(this, starter, new SystemClock());
        }
    }

    /** The system's monotonic time, and the launcher's one timer thread. */
    static final class SystemClock implements Clock {
        @Override
        public long nowNanos() {
            return System.nanoTime();
        }

        @Override
        public Runnable schedule(Runnable task, long delayNanos) {
            ScheduledFuture<?> scheduled = Threads.TIMER.schedule(task, delayNanos, TimeUnit.NANOSECONDS);
            return () -> scheduled.cancel(false);
        }
    }
}
