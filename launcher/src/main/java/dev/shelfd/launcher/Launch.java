package dev.shelfd.launcher;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Iterator;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * One run of the server process and the threads that watch it: stdout (the
 * start-up line, then drained), stderr (drained, its lines kept), the exit
 * (waits for the status and classifies it), the start deadline, and the kill
 * after a stop's grace. All are daemon threads named "shelfd-N-...".
 */
final class Launch implements ShelfServer.Stopper {

    private static final Pattern START_LINE =
            Pattern.compile("(http://127\\.0\\.0\\.1:([0-9]+)/([0-9A-Fa-f]{16})/)( error)?");
    private static final AtomicInteger launches = new AtomicInteger();
    // In the error state the reason is on stderr before the start-up line is
    // on stdout; the two pipes are read by two threads, so the line may come
    // a moment later. At most this long.
    private static final long ERROR_LINE_WAIT_NANOS = TimeUnit.SECONDS.toNanos(2);

    // Where the start stands; exactly one of the last three wins.
    private static final int WAITING = 0;
    private static final int ANNOUNCED = 1;
    private static final int TIMED_OUT = 2;
    private static final int ENDED_UNANNOUNCED = 3;

    final CompletableFuture<ShelfServer> started = new CompletableFuture<>();
    final CompletableFuture<ShelfExit> exit = new CompletableFuture<>();

    private final int id = launches.incrementAndGet();
    private final AtomicInteger state = new AtomicInteger(WAITING);
    private final AtomicBoolean stopping = new AtomicBoolean();
    private final CountDownLatch firstStderrLine = new CountDownLatch(1);
    private Process process;
    private Thread stderrThread;
    private volatile String firstStderr;
    private volatile String lastStderr;
    private volatile String stderrAtAnnounce;
    private volatile String badStartLine;

    private Launch() {
    }

    static Launch begin(Shelfd shelfd, long timeoutNanos) {
        Launch launch = new Launch();
        launch.run(shelfd, timeoutNanos);
        return launch;
    }

    private void run(Shelfd shelfd, long timeoutNanos) {
        ProcessBuilder builder = new ProcessBuilder(shelfd.binary.getPath(), shelfd.dataDir.getPath());
        Map<String, String> environment = builder.environment();
        // Only the settings given here: none inherited from the app's environment.
        for (Iterator<String> names = environment.keySet().iterator(); names.hasNext(); ) {
            if (names.next().startsWith("SHELFD_")) names.remove();
        }
        environment.putAll(shelfd.environment());
        try {
            process = builder.start();
        } catch (IOException e) {
            state.set(ENDED_UNANNOUNCED);
            ShelfExit failed = new ShelfExit(ShelfExit.Reason.FAILED, ShelfExit.NO_STATUS,
                    "cannot run " + shelfd.binary + ": " + e.getMessage());
            exit.complete(failed);
            started.completeExceptionally(new ShelfStartException(failed));
            return;
        }
        try {
            process.getOutputStream().close();  // the server reads no input
        } catch (IOException ignored) {
            // nothing to close
        }
        stderrThread = daemon("stderr", this::drainStderr);
        daemon("stdout", this::readStdout);
        daemon("exit", this::awaitExit);
        daemon("start", () -> watchStart(timeoutNanos));
    }

    private Thread daemon(String role, Runnable body) {
        Thread thread = new Thread(body, "shelfd-" + id + "-" + role);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    private void drainStderr() {
        try (BufferedReader reader = reader(process.getErrorStream())) {
            for (String line; (line = reader.readLine()) != null; ) {
                if (firstStderr == null) firstStderr = line;
                lastStderr = line;
                firstStderrLine.countDown();
            }
        } catch (IOException ignored) {
            // the pipe broke: the process is gone
        }
        firstStderrLine.countDown();
    }

    private void readStdout() {
        try (BufferedReader reader = reader(process.getInputStream())) {
            String line = reader.readLine();
            if (line != null) announced(line);
            char[] rest = new char[512];
            while (reader.read(rest) >= 0) {
                // the server writes nothing more; read to the end all the same
            }
        } catch (IOException ignored) {
            // the pipe broke: the process is gone
        }
    }

    private void announced(String line) {
        Matcher parts = START_LINE.matcher(line);
        if (!parts.matches()) {
            badStartLine = line;
            killForcibly();
            return;
        }
        if (!state.compareAndSet(WAITING, ANNOUNCED)) return;
        boolean errorState = parts.group(4) != null;
        String errorLine = null;
        if (errorState) {
            try {
                firstStderrLine.await(ERROR_LINE_WAIT_NANOS, TimeUnit.NANOSECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            errorLine = firstStderr;
        }
        stderrAtAnnounce = lastStderr;
        started.complete(new ShelfServer(parts.group(1), Integer.parseInt(parts.group(2)), parts.group(3),
                errorState, errorLine, exit, this));
    }

    private void watchStart(long timeoutNanos) {
        try {
            started.get(timeoutNanos, TimeUnit.NANOSECONDS);
        } catch (TimeoutException e) {
            if (state.compareAndSet(WAITING, TIMED_OUT)) killForcibly();
        } catch (Exception e) {
            // ended before its line: the exit thread has said why
        }
    }

    private void awaitExit() {
        int status;
        while (true) {
            try {
                status = process.waitFor();
                break;
            } catch (InterruptedException e) {
                // nobody interrupts this thread; wait on
            }
        }
        // The process is gone, so stderr ends at once (its children write to
        // /dev/null): let its last line be read.
        try {
            stderrThread.join(TimeUnit.SECONDS.toMillis(2));
        } catch (InterruptedException ignored) {
            // take what has been read
        }
        state.compareAndSet(WAITING, ENDED_UNANNOUNCED);
        ShelfExit ended = classify(status);
        exit.complete(ended);
        if (state.get() != ANNOUNCED) started.completeExceptionally(new ShelfStartException(ended));
    }

    private ShelfExit classify(int status) {
        int startState = state.get();
        String line = lastStderr;
        if (badStartLine != null) {
            return new ShelfExit(ShelfExit.Reason.FAILED, status, "not a start-up line: " + badStartLine);
        }
        if (startState == TIMED_OUT) {
            return new ShelfExit(ShelfExit.Reason.DID_NOT_START_IN_TIME, status,
                    line != null ? line : "no start-up line in time");
        }
        if (stopping.get()) return new ShelfExit(ShelfExit.Reason.STOPPED, status, "stopped");
        if (status > 128) {
            return new ShelfExit(ShelfExit.Reason.KILLED, status, "killed by signal " + (status - 128));
        }
        if (startState == ANNOUNCED) {
            if (status == 0) {
                return new ShelfExit(ShelfExit.Reason.CARD_CHANGED, status,
                        "an entry of the data directory went away, or its file system was unmounted");
            }
            // A line since the start-up line says why; without one, exit
            // status 1 is a termination signal from someone else.
            boolean newLine = line != null && line != stderrAtAnnounce;
            return new ShelfExit(ShelfExit.Reason.FAILED, status,
                    newLine ? line : "ended with status " + status + " (a termination signal) without a message");
        }
        return new ShelfExit(ShelfExit.Reason.FAILED, status,
                line != null ? line : "ended with status " + status + " before its start-up line");
    }

    Process process() {
        return process;
    }

    @Override
    public void stop(long graceNanos) {
        if (!stopping.compareAndSet(false, true) || exit.isDone()) return;
        process.destroy();
        daemon("stop", () -> {
            try {
                exit.get(graceNanos, TimeUnit.NANOSECONDS);
            } catch (TimeoutException e) {
                killForcibly();
            } catch (Exception ignored) {
                // ended
            }
        });
    }

    private void killForcibly() {
        try {
            process.destroyForcibly();
        } catch (NoSuchMethodError e) {
            // Android before API 26 has no destroyForcibly: SIGTERM once
            // more, which ends the server (its handler exits at once).
            process.destroy();
        }
    }

    private static BufferedReader reader(InputStream stream) {
        return new BufferedReader(new InputStreamReader(stream, StandardCharsets.UTF_8));
    }
}
