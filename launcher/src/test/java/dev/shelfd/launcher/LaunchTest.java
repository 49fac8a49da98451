package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The launcher's own behaviour: which threads it calls back on, what a
 * cancelled future does to the server, the deadline, the bounds on what it
 * reads. Stand-in scripts play servers that misbehave; the real host binary
 * plays the good one.
 */
class LaunchTest {
    private Path dir;
    private final List<Long> startedPids = new ArrayList<>();

    @BeforeEach
    void makeDir() throws IOException {
        dir = Fixtures.library();
    }

    @AfterEach
    void cleanUp() throws IOException {
        // Processes the stand-ins left behind, by the numbers they wrote down.
        for (long pid : startedPids) ProcessHandle.of(pid).ifPresent(ProcessHandle::destroyForcibly);
        Fixtures.removeTree(dir);
    }

    private Shelfd host() {
        return Shelfd.builder(Fixtures.binary("host"), dir.toFile()).build();
    }

    private Shelfd standIn(String name, String body) throws IOException {
        // In the folder of the test, where the numbers it writes are read.
        return Shelfd.builder(Fixtures.script(dir, name, "cd \"$(dirname \"$0\")\"; " + body), dir.toFile()).build();
    }

    /** The number a stand-in wrote into FILE, once it is there. */
    private long pidFrom(String file) throws Exception {
        Path path = dir.resolve(file);
        for (long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10); System.nanoTime() < deadline;
                Thread.sleep(10)) {
            if (Files.exists(path)) {
                String text = new String(Files.readAllBytes(path), StandardCharsets.US_ASCII).trim();
                if (!text.isEmpty()) {
                    long pid = Long.parseLong(text);
                    startedPids.add(pid);
                    return pid;
                }
            }
        }
        throw new AssertionError("no process number in " + file);
    }

    private static boolean endsWithin(long pid, long seconds) throws Exception {
        ProcessHandle handle = ProcessHandle.of(pid).orElse(null);
        if (handle == null) return true;
        try {
            handle.onExit().get(seconds, TimeUnit.SECONDS);
            return true;
        } catch (java.util.concurrent.TimeoutException e) {
            return false;
        }
    }

    private static boolean isLauncherThread(String name) {
        return name.startsWith("shelfd-");
    }

    @Test
    void nothingRunsOnTheCallersThread() throws Exception {
        String caller = Thread.currentThread().getName();
        Shelfd shelfd = host();
        shelfd.startAsync(20, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS).stop(0, TimeUnit.SECONDS)
                .get(20, TimeUnit.SECONDS);  // the classes loaded once

        // startAsync returns at once: the process is started on a launcher thread.
        List<Long> micros = new ArrayList<>();
        List<CompletableFuture<ShelfServer>> starts = new ArrayList<>();
        for (int i = 0; i < 10; i++) {
            long began = System.nanoTime();
            starts.add(shelfd.startAsync(20, TimeUnit.SECONDS));
            micros.add(TimeUnit.NANOSECONDS.toMicros(System.nanoTime() - began));
        }
        List<ShelfServer> servers = new ArrayList<>();
        for (CompletableFuture<ShelfServer> start : starts) servers.add(start.get(20, TimeUnit.SECONDS));
        List<Long> sorted = new ArrayList<>(micros);
        Collections.sort(sorted);
        // It only queues the start (tens of microseconds); a process start
        // on the caller's thread takes milliseconds.
        assertTrue(sorted.get(5) < 5_000, "startAsync took (µs) " + micros);

        // Stages added after completion, of every kind and of stages of
        // stages, run on launcher threads.
        CompletableFuture<ShelfServer> done = starts.get(0);
        BlockingQueue<String> threads = new LinkedBlockingQueue<>();
        Runnable note = () -> threads.add(Thread.currentThread().getName());
        done.thenAccept(server -> note.run());
        done.thenApply(server -> server.port()).thenAccept(port -> note.run());
        done.whenComplete((server, failure) -> note.run());
        done.handle((server, failure) -> 0).thenRun(note);
        done.thenCompose(server -> server.exit()).thenRun(note);  // once the server ends below
        done.thenCombine(starts.get(1), (a, b) -> a).thenRun(note);
        ShelfServer first = servers.get(0);
        first.stop(2, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);
        first.exit().thenRun(note);  // an exit that has already come
        first.exit().exceptionally(failure -> null).thenRun(note);
        List<String> seen = new ArrayList<>();
        for (int i = 0; i < 8; i++) seen.add(threads.poll(20, TimeUnit.SECONDS));
        for (String name : seen) {
            assertTrue(name != null && isLauncherThread(name) && !name.equals(caller), "ran on " + seen);
        }
        for (ShelfServer server : servers) server.stop(0, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);

        // The supervisor: start() returns at once, the listener is called on launcher threads.
        BlockingQueue<String> told = new LinkedBlockingQueue<>();
        List<Long> supervisorMicros = new ArrayList<>();
        for (int i = 0; i < 5; i++) {
            ShelfSupervisor supervisor = ShelfSupervisor.builder(shelfd, new ShelfSupervisor.Listener() {
                @Override
                public void onStarted(ShelfServer server) {
                    told.add(Thread.currentThread().getName());
                }
            }).build();
            long began = System.nanoTime();
            supervisor.start();
            supervisorMicros.add(TimeUnit.NANOSECONDS.toMicros(System.nanoTime() - began));
            String thread = told.poll(20, TimeUnit.SECONDS);
            assertTrue(thread != null && isLauncherThread(thread) && !thread.equals(caller), "onStarted on " + thread);
            supervisor.stop(2, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);
        }
        List<Long> sortedSupervisor = new ArrayList<>(supervisorMicros);
        Collections.sort(sortedSupervisor);
        assertTrue(sortedSupervisor.get(2) < 5_000, "supervisor.start() took (µs) " + supervisorMicros);
    }

    @Test
    void aCancelledStartLeavesNoServer() throws Exception {
        // Before the line: the start is killed.
        Shelfd slow = standIn("slow.sh",
                "echo $$ > slow.pid; sleep 2; echo http://127.0.0.1:9/0123456789ABCDEF/; exec sleep 60");
        CompletableFuture<ShelfServer> start = slow.startAsync(20, TimeUnit.SECONDS);
        long pid = pidFrom("slow.pid");
        assertTrue(start.cancel(true));
        assertTrue(endsWithin(pid, 5), "the server whose start was cancelled is killed");

        // After the line the start cannot be cancelled; a copy of exit()
        // cancelled: the server still runs, isRunning says so, and stop()
        // still stops it.
        CompletableFuture<ShelfServer> done = host().startAsync(20, TimeUnit.SECONDS);
        ShelfServer server = done.get(20, TimeUnit.SECONDS);
        startedPids.add(server.pid());
        assertFalse(done.cancel(true));
        assertTrue(server.exit().cancel(true));
        assertTrue(server.isRunning());
        assertFalse(server.exit().isDone(), "each call gives a fresh copy");
        ShelfExit exit = server.stop(2, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);
        assertEquals(ShelfExit.Reason.STOPPED, exit.reason());
        assertTrue(endsWithin(server.pid(), 5));
        assertFalse(server.isRunning());

        // The blocking start interrupted: the server is killed.
        Thread caller = Thread.currentThread();
        CompletableFuture.runAsync(() -> {
            try {
                Files.readAllBytes(waitFor(dir.resolve("blocking.pid")));
            } catch (Exception ignored) {
                // the interrupt below comes anyway
            }
            caller.interrupt();
        });
        Shelfd blocking = standIn("blocking.sh",
                "echo $$ > blocking.pid; sleep 2; echo http://127.0.0.1:9/0123456789ABCDEF/; exec sleep 60");
        assertThrows(InterruptedException.class, () -> blocking.start(20, TimeUnit.SECONDS));
        Thread.interrupted();
        assertTrue(endsWithin(pidFrom("blocking.pid"), 5), "the interrupted start's server is killed");
    }

    private static Path waitFor(Path path) throws InterruptedException {
        for (long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10); !Files.exists(path)
                && System.nanoTime() < deadline; ) {
            Thread.sleep(10);
        }
        return path;
    }

    @Test
    void aServerThatAnnouncesAndEndsAtOnceChangedItsCard() throws Exception {
        // The end races the reading of the line; the line must win every time.
        Shelfd brief = standIn("brief.sh", "echo http://127.0.0.1:9/0123456789ABCDEF/; exit 0");
        for (int i = 0; i < 100; i++) {
            CompletableFuture<ShelfServer> start = brief.startAsync(20, TimeUnit.SECONDS);
            ShelfServer server;
            try {
                server = start.get(20, TimeUnit.SECONDS);
            } catch (ExecutionException e) {
                throw new AssertionError("start " + i + ": " + e.getCause(), e);
            }
            ShelfExit exit = server.exit().get(20, TimeUnit.SECONDS);
            assertEquals(ShelfExit.Reason.CARD_CHANGED, exit.reason(), "start " + i + ": " + exit);
        }
    }

    /** The number a stand-in wrote into FILE, or -1 when it wrote none (it was killed before). */
    private long pidIfAny(String file) throws IOException {
        Path path = dir.resolve(file);
        if (!Files.exists(path)) return -1;
        String text = new String(Files.readAllBytes(path), StandardCharsets.US_ASCII).trim();
        Files.delete(path);
        if (text.isEmpty()) return -1;
        long pid = Long.parseLong(text);
        startedPids.add(pid);
        return pid;
    }

    @Test
    void theDeadlineHoldsWhateverTheStreamsDo() throws Exception {
        class Case {
            final String what;
            final String body;
            final ShelfExit.Reason reason;
            final String line;

            Case(String what, String body, ShelfExit.Reason reason, String line) {
                this.what = what;
                this.body = body;
                this.reason = reason;
                this.line = line;
            }
        }
        final long seconds = 2;
        // The launcher's own part once the deadline has come (the timer, the
        // kill, the process's end seen, the caller woken): far below what
        // waiting for the held streams adds.
        final long reactionMillis = 500;
        // The first deadline of this launcher (the classes of that path
        // loaded, its first process started) is paid here, not measured.
        Shelfd warm = standIn("warm.sh", "exec sleep 60");
        assertThrows(ShelfStartException.class, () -> warm.start(100, TimeUnit.MILLISECONDS));
        // Each starts a process that holds both pipes open, as a wrapper's
        // child may (its number in held.pid), and notes in "ready" that it
        // has written its line and goes on as the case says (READY).
        String ready = "sleep 60 & echo $! > held.pid; : > ready";
        List<Case> cases = Arrays.asList(
                new Case("silent until killed", "echo busy >&2; READY; exec sleep 60",
                        ShelfExit.Reason.DID_NOT_START_IN_TIME, "busy"),
                new Case("an endless first line", "READY; exec cat /dev/zero",
                        ShelfExit.Reason.DID_NOT_START_IN_TIME, "no start-up line in time"),
                new Case("an end before the line", "echo shelfd: no card >&2; READY; exit 3",
                        ShelfExit.Reason.FAILED, "shelfd: no card"),
                // It ends while the launcher still reads the held streams when
                // the deadline comes, or just before the deadline's kill: it
                // ended, it did not run out of time. Late on a loaded machine
                // it is killed at the deadline instead; its status tells which.
                new Case("an end just before the deadline", "echo shelfd: no card >&2; READY; sleep 1.7; exit 3",
                        ShelfExit.Reason.FAILED, "shelfd: no card"));
        // A loaded machine may not run a stand-in far enough before the
        // deadline, and may not run the launcher's threads right at it. A
        // try whose stand-in was not ready before the deadline judges
        // nothing; one whose stand-in was ready is judged, and it must be in
        // time in one of three tries: a launcher that waits for the held
        // streams is late in every one.
        for (Case c : cases) {
            List<String> tries = new ArrayList<>();
            boolean inTime = false;
            for (int attempt = 0; attempt < 3 && !inTime; attempt++) {
                Shelfd shelfd = standIn("held.sh", c.body.replace("READY", ready));
                long beganWall = System.currentTimeMillis();
                long began = System.nanoTime();
                ShelfStartException failure = assertThrows(ShelfStartException.class,
                        () -> shelfd.start(seconds, TimeUnit.SECONDS), c.what);
                long tookMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - began);
                ShelfExit exit = failure.exit();
                long held = pidIfAny("held.pid");
                // The marker's time is the wall clock as the file system
                // keeps it, a tick behind at most.
                Path marker = dir.resolve("ready");
                boolean readyInTime = Files.exists(marker)
                        && Files.getLastModifiedTime(marker).toMillis() < beganWall + seconds * 1000 - 50;
                Files.deleteIfExists(marker);
                if (!readyInTime) {
                    tries.add("not ready before the deadline: " + exit);
                    continue;
                }
                assertNotEquals(-1, held, c.what + ": no process number in held.pid");
                if (c.reason == ShelfExit.Reason.FAILED && exit.signal() == 9) {
                    assertEquals(ShelfExit.Reason.DID_NOT_START_IN_TIME, exit.reason(),
                            c.what + " (killed at the deadline): " + exit);
                } else {
                    assertEquals(c.reason, exit.reason(), c.what + ": " + exit);
                    assertEquals(c.line, exit.line(), c.what);
                }
                inTime = tookMillis < seconds * 1000 + reactionMillis;
                tries.add("took " + tookMillis + " ms");
            }
            assertTrue(inTime, c.what + ": not within " + reactionMillis + " ms of a " + seconds
                    + " s deadline in any try: " + tries);
        }
    }

    @Test
    void linesAreReadWithinBounds() throws Exception {
        String megabytes = "head -c 3000000 /dev/zero | tr '\\0' ";
        String cut = new String(new char[Launch.STDERR_LINE_MAX]).replace('\0', 'y');
        Object[][] cases = {
            // body, reason, line
            {megabytes + "y >&2; printf '\\nshelfd: last words\\n' >&2; exit 1",
                ShelfExit.Reason.FAILED, "shelfd: last words"},
            {megabytes + "y >&2; exit 1", ShelfExit.Reason.FAILED, cut},
            {megabytes + "x; echo; exec sleep 60", ShelfExit.Reason.FAILED,
                "not a start-up line: " + new String(new char[Launch.START_LINE_MAX]).replace('\0', 'x')},
        };
        for (Object[] c : cases) {
            Shelfd shelfd = standIn("long.sh", (String) c[0]);
            ShelfStartException failure = assertThrows(ShelfStartException.class,
                    () -> shelfd.start(20, TimeUnit.SECONDS));
            assertEquals(c[1], failure.exit().reason(), failure.exit().toString());
            assertEquals(c[2], failure.exit().line());
        }
    }

    @Test
    void aWrapperRunsTheServerAndThePidIsTheProcess() throws Exception {
        // A wrapper in the way a filter-installing launcher works: it notes
        // its arguments and replaces itself with the server.
        File wrapper = Fixtures.script(dir, "wrapper.sh",
                "echo \"$@\" > \"$(dirname \"$0\")/wrapper.args\"; exec \"$@\"");
        ShelfServer server = Shelfd.builder(Fixtures.binary("host"), dir.toFile())
                .commandPrefix(wrapper.getPath()).catalog(true).build().start(20, TimeUnit.SECONDS);
        try {
            assertEquals(Fixtures.binary("host") + " " + dir,
                    new String(Files.readAllBytes(dir.resolve("wrapper.args")), StandardCharsets.UTF_8).trim());
            assertEquals(server.process().pid(), server.pid());
            String command = ProcessHandle.of(server.pid()).get().info().command().orElse("");
            assertTrue(command.endsWith("/" + Fixtures.binary("host").getName()),
                    "the wrapper's process became the server: " + command);
            assertEquals(server.baseUrl() + "?opds", server.catalogUrl());
            assertEquals(Fixtures.notes(), Fixtures.get(server.baseUrl() + "notes.txt", null).text());
        } finally {
            server.stop(2, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);
        }
        assertNotEquals(-1, server.pid());
    }
}
