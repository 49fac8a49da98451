package dev.shelfd.launcher;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * One run of the server process, as one state machine: every change of
 * {@link State} goes through {@link #move}, under this object's lock, which
 * also guards what the readers have seen. Three daemon threads of its own,
 * named "shelfd-N-...": "process" starts the process and waits for its end,
 * "stdout" reads the start-up line and then to the end, "stderr" keeps the
 * server's lines. The start deadline and the kill after a stop's grace run
 * on the launcher's one timer; nothing runs on the caller's thread.
 */
final class Launch implements ShelfServer.Handle {

    /** Where a run stands. ENDED is the last; the states before it say how it ends. */
    enum State {
        /** The process is being started. */
        SPAWNING,
        /** It runs; its start-up line has not come. */
        WAITING,
        /**
         * It ended before its start-up line and before its deadline: what
         * it wrote is read, up to the deadline at most; the deadline no
         * longer decides how the run ended.
         */
        EXITED,
        /** Its start-up line has come. */
        RUNNING,
        /** Stopped by the app: SIGTERM sent, the kill after the grace scheduled. */
        STOPPING,
        /** No start-up line by the deadline: killed. */
        TIMED_OUT,
        /** Its start was cancelled (the future, an interrupt) before the line: killed. */
        CANCELLED,
        /** Its first line was no start-up line: killed. */
        REFUSED,
        /** The process has ended, or never ran. */
        ENDED
    }

    private static final Pattern START_LINE =
            Pattern.compile("(http://127\\.0\\.0\\.1:([0-9]+)/([0-9A-Fa-f]{16})/)( error)?");
    private static final AtomicInteger launches = new AtomicInteger();
    /** A start-up line is about 60 bytes; anything longer is no start-up line, cut here. */
    static final int START_LINE_MAX = 256;
    /** Each stderr line is cut here; the last STDERR_KEPT are kept. */
    static final int STDERR_LINE_MAX = 1024;
    static final int STDERR_KEPT = 4;
    // In the error state the reason is on stderr before the start-up line is
    // on stdout; the two pipes are read by two threads, so the line may come
    // a moment later. At most this long.
    private static final long ERROR_LINE_WAIT_NANOS = TimeUnit.SECONDS.toNanos(2);
    // Once the process has ended its pipes end too, unless a process it
    // started holds them (a wrapper's child): then the last lines are taken
    // as read by then.
    private static final long STREAMS_AFTER_EXIT_NANOS = TimeUnit.MILLISECONDS.toNanos(500);
    // How long a process killed at the start deadline has to end before the
    // start fails without its status.
    private static final long KILL_WAIT_NANOS = TimeUnit.SECONDS.toNanos(1);

    /** The start: completed with the server at its start-up line, or with a ShelfStartException. */
    final CompletableFuture<ShelfServer> started = new CompletableFuture<>();
    /** The end: completed once the process has ended, with how. */
    final CompletableFuture<ShelfExit> exit = new CompletableFuture<>();

    private final int id = launches.incrementAndGet();
    private final Shelfd shelfd;
    private final long deadlineNanos;
    private ScheduledFuture<?> deadline;

    // Guarded by this.
    private State state = State.SPAWNING;
    private Process process;
    private long pid = -1;
    private boolean stdoutEnded;
    private boolean stderrEnded;
    private String firstStderr;
    private final ArrayDeque<String> lastStderr = new ArrayDeque<>();
    private int stderrLines;
    private int stderrLinesAtStart;
    private String refusedLine;
    // The kill was the SIGTERM of the last resort, after which the server
    // ends with a status of its own (1): a status that cannot tell whether
    // the kill ended it.
    private boolean terminatedOnly;

    private Launch(Shelfd shelfd, long timeoutNanos) {
        this.shelfd = shelfd;
        this.deadlineNanos = System.nanoTime() + timeoutNanos;
    }

    /**
     * Starts a run and returns at once: the caller only queues it. The timer
     * thread starts the run's own thread (a thread start waits until the new
     * thread runs, milliseconds on a busy device), which starts the process.
     */
    static Launch begin(Shelfd shelfd, long timeoutNanos) {
        Launch launch = new Launch(shelfd, timeoutNanos);
        synchronized (launch) {
            launch.deadline = Threads.TIMER.schedule(launch::deadlinePassed, timeoutNanos, TimeUnit.NANOSECONDS);
        }
        Threads.TIMER.execute(() -> launch.thread("process", launch::run).start());
        return launch;
    }

    /** The one way the state changes: to {@code to}, when it is one of {@code from}. */
    private synchronized boolean move(State to, State... from) {
        for (State s : from) {
            if (state == s) {
                state = to;
                notifyAll();
                return true;
            }
        }
        return false;
    }

    private Thread thread(String role, Runnable body) {
        return Threads.daemon("shelfd-" + id + "-" + role, body);
    }

    private synchronized State state() {
        return state;
    }

    private void run() {
        if (state() != State.SPAWNING) {
            // cancelled or out of time before the process was started
            finish(ShelfExit.NO_STATUS);
            return;
        }
        ProcessBuilder builder = new ProcessBuilder(shelfd.command());
        Map<String, String> environment = builder.environment();
        // Only the settings given here: none inherited from the app's environment.
        for (Iterator<String> names = environment.keySet().iterator(); names.hasNext(); ) {
            if (names.next().startsWith("SHELFD_")) names.remove();
        }
        environment.putAll(shelfd.environment());
        Process started;
        try {
            started = builder.start();
        } catch (IOException e) {
            ShelfExit failed = new ShelfExit(ShelfExit.Reason.FAILED, ShelfExit.NO_STATUS,
                    "cannot run " + shelfd.binary + ": " + e.getMessage());
            end(failed);
            return;
        }
        long number = Processes.pid(started);
        boolean killAtOnce;
        synchronized (this) {
            process = started;
            pid = number;
            killAtOnce = !move(State.WAITING, State.SPAWNING);
        }
        try {
            started.getOutputStream().close();  // the server reads no input
        } catch (IOException ignored) {
            // nothing to close
        }
        thread("stderr", this::readStderr).start();
        thread("stdout", this::readStdout).start();
        if (killAtOnce) killForcibly();
        int status;
        while (true) {
            try {
                status = started.waitFor();
                break;
            } catch (InterruptedException e) {
                // nobody interrupts this thread; wait on
            }
        }
        finish(status);
    }

    private void readStderr() {
        try {
            LineReader lines = new LineReader(process().getErrorStream());
            for (String line; (line = lines.next(STDERR_LINE_MAX)) != null; ) {
                synchronized (this) {
                    if (stderrLines++ == 0) firstStderr = line;
                    lastStderr.addLast(line);
                    if (lastStderr.size() > STDERR_KEPT) lastStderr.removeFirst();
                    notifyAll();
                }
            }
        } catch (IOException ignored) {
            // the pipe broke: the process is gone
        }
        synchronized (this) {
            stderrEnded = true;
            notifyAll();
        }
    }

    private void readStdout() {
        try {
            LineReader lines = new LineReader(process().getInputStream());
            String line = lines.next(START_LINE_MAX);
            if (line != null) announced(line);
            lines.skipToEnd();
        } catch (IOException ignored) {
            // the pipe broke: the process is gone
        }
        synchronized (this) {
            stdoutEnded = true;
            notifyAll();
        }
    }

    private void announced(String line) {
        Matcher parts = START_LINE.matcher(line);
        if (!parts.matches()) {
            synchronized (this) {
                if (!move(State.REFUSED, State.WAITING, State.EXITED)) return;
                refusedLine = line;
            }
            killForcibly();
            return;
        }
        boolean errorState = parts.group(4) != null;
        ShelfServer server;
        synchronized (this) {
            if (errorState) waitFor(() -> stderrLines > 0 || stderrEnded, System.nanoTime() + ERROR_LINE_WAIT_NANOS);
            if (!move(State.RUNNING, State.WAITING, State.EXITED)) return;
            stderrLinesAtStart = stderrLines;
            deadline.cancel(false);
            server = new ShelfServer(parts.group(1), Integer.parseInt(parts.group(2)), parts.group(3), errorState,
                    errorState ? firstStderr : null, exit, this);
        }
        started.complete(server);
    }

    private void deadlinePassed() {
        if (!move(State.TIMED_OUT, State.SPAWNING, State.WAITING)) return;
        killForcibly();
        Threads.TIMER.schedule(this::killDidNotEnd, KILL_WAIT_NANOS, TimeUnit.NANOSECONDS);
    }

    // A process that does not end when killed (stuck in the kernel, as on a
    // card that went away), or whose start has not returned, does not hold
    // the start past its deadline: the start fails now, the exit comes when
    // the process ends.
    private void killDidNotEnd() {
        String last;
        synchronized (this) {
            if (state == State.ENDED) return;
            last = lastStderr.peekLast();
        }
        started.completeExceptionally(new ShelfStartException(new ShelfExit(ShelfExit.Reason.DID_NOT_START_IN_TIME,
                ShelfExit.NO_STATUS, last != null ? last : "no start-up line in time, and the killed process "
                + "has not ended")));
    }

    /** The start is no longer wanted: a server on its way is killed, one that runs is stopped. */
    void cancelStart() {
        if (move(State.CANCELLED, State.SPAWNING, State.WAITING)) {
            killForcibly();
        } else {
            stop(TimeUnit.SECONDS.toNanos(2));
        }
    }

    // On the process thread, once the process has ended (or never ran).
    private void finish(int status) {
        ShelfExit ended;
        synchronized (this) {
            State before = state;
            if (status != ShelfExit.NO_STATUS) {
                // Read stdout to its end before judging that no start-up line
                // came; a run already decided waits for nothing. A process
                // that ended by itself before its deadline did not run out of
                // time, whenever its streams end: the deadline that comes
                // while they are read only ends the reading.
                boolean decided = before == State.TIMED_OUT || before == State.CANCELLED || before == State.REFUSED;
                long until = System.nanoTime() + (decided ? 0 : STREAMS_AFTER_EXIT_NANOS);
                if (before == State.WAITING && until - deadlineNanos > 0) until = deadlineNanos;
                move(State.EXITED, State.WAITING);
                waitFor(() -> stdoutEnded && stderrEnded, until);
                before = state;  // the line may have come meanwhile
            }
            ended = classify(before, status);
        }
        end(ended);
    }

    private void end(ShelfExit ended) {
        move(State.ENDED, State.values());
        synchronized (this) {
            deadline.cancel(false);
        }
        exit.complete(ended);
        // Completes only a start that had not completed: one that ended before its line.
        started.completeExceptionally(new ShelfStartException(ended));
    }

    /** Holding the lock: how a run that was in state {@code before} ended with {@code status}. */
    private ShelfExit classify(State before, int status) {
        String last = lastStderr.peekLast();
        switch (before) {
            case REFUSED:
                return new ShelfExit(ShelfExit.Reason.FAILED, status, "not a start-up line: " + refusedLine);
            case TIMED_OUT:
                // Killed at the deadline, unless it had ended before the kill
                // took effect (the end was seen late): then its status is its
                // own, not SIGKILL's, and it is judged as any run that ended
                // before its start-up line.
                if (status == ShelfExit.NO_STATUS || status == 128 + 9 || terminatedOnly) {
                    return new ShelfExit(ShelfExit.Reason.DID_NOT_START_IN_TIME, status,
                            last != null ? last : "no start-up line in time");
                }
                break;
            case CANCELLED:
                return new ShelfExit(ShelfExit.Reason.STOPPED, status, "its start was cancelled");
            case STOPPING:
                return new ShelfExit(ShelfExit.Reason.STOPPED, status, "stopped");
            default:
                break;
        }
        if (status > 128) return new ShelfExit(ShelfExit.Reason.KILLED, status, ShelfExit.signalLine(status - 128));
        if (before == State.RUNNING) {
            if (status == 0) {
                return new ShelfExit(ShelfExit.Reason.CARD_CHANGED, status,
                        "an entry of the data directory went away, or its file system was unmounted");
            }
            // A line written since the start-up line says why; without one,
            // exit status 1 is a termination signal from someone else.
            boolean newLine = stderrLines > stderrLinesAtStart;
            return new ShelfExit(ShelfExit.Reason.FAILED, status,
                    newLine ? last : "ended with status " + status + " (a termination signal) without a message");
        }
        return new ShelfExit(ShelfExit.Reason.FAILED, status,
                last != null ? last : "ended with status " + status + " before its start-up line");
    }

    /** Holding the lock: waits until the condition holds or the time (System.nanoTime) has come. */
    private void waitFor(Condition condition, long untilNanos) {
        boolean interrupted = false;
        for (long left; !condition.holds() && (left = untilNanos - System.nanoTime()) > 0; ) {
            try {
                TimeUnit.NANOSECONDS.timedWait(this, left);
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private interface Condition {
        boolean holds();
    }

    private synchronized Process process() {
        return process;
    }

    /**
     * Stops a running server; returns at once, the signals are sent from the
     * timer thread: SIGTERM now; after the grace, when it still runs, SIGKILL
     * to it and to the processes it started (its connection children), and
     * in any case SIGKILL to those of its children seen at the SIGTERM that
     * are still there. A second call changes nothing.
     */
    @Override
    public void stop(long graceNanos) {
        synchronized (this) {
            if (state != State.SPAWNING && state != State.WAITING) {
                if (move(State.STOPPING, State.RUNNING)) {
                    Threads.TIMER.execute(() -> terminate(graceNanos));
                }
                return;
            }
        }
        // no server was handed out yet: the start is cancelled
        cancelStart();
    }

    private void terminate(long graceNanos) {
        // Only a process that has not been waited for keeps its number: one
        // that has ended may have given it to another process already.
        List<Processes.Seen> children = isAlive() ? Processes.descendants(pid()) : new ArrayList<Processes.Seen>();
        process().destroy();
        Threads.TIMER.schedule(() -> afterGrace(children), Math.max(0, graceNanos), TimeUnit.NANOSECONDS);
    }

    private void afterGrace(List<Processes.Seen> childrenAtStop) {
        if (isAlive()) {
            List<Processes.Seen> children = Processes.descendants(pid());
            killForcibly();
            Processes.killAll(children);
        }
        Processes.killAll(childrenAtStop);
    }

    /** @return true while the process runs, whatever any future says */
    @Override
    public boolean isAlive() {
        Process running = process();
        if (running == null) return false;
        try {
            running.exitValue();
            return false;
        } catch (IllegalThreadStateException e) {
            return true;
        }
    }

    @Override
    public synchronized long pid() {
        return pid;
    }

    Process processForTests() {
        return process();
    }

    private void killForcibly() {
        Process running = process();
        if (running == null) return;
        try {
            running.destroyForcibly();
        } catch (NoSuchMethodError e) {
            // Android before API 26 has no destroyForcibly: SIGKILL through
            // android.system.Os, else SIGTERM once more.
            if (!Processes.kill(pid())) {
                synchronized (this) {
                    terminatedOnly = true;
                }
                running.destroy();
            }
        }
    }
}
