package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** The launcher against the real binaries, fetching with HttpURLConnection as apps do. */
class ShelfdTest {
    private Path library;
    private final List<ShelfServer> started = new ArrayList<>();

    @BeforeEach
    void makeLibrary() throws IOException {
        library = Fixtures.library();
    }

    @AfterEach
    void cleanUp() throws Exception {
        for (ShelfServer server : started) server.stop(0, TimeUnit.SECONDS).get(10, TimeUnit.SECONDS);
        Fixtures.removeTree(library);
    }

    private ShelfServer start(Shelfd shelfd) throws Exception {
        ShelfServer server = shelfd.start(20, TimeUnit.SECONDS);
        started.add(server);
        return server;
    }

    private Shelfd.Builder settings(String binary) {
        return Shelfd.builder(Fixtures.binary(binary), library.toFile());
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void theCatalogUrlGivesTheTopFoldersFeed(String binary) throws Exception {
        ShelfServer server = start(settings(binary).catalog(true).build());
        assertEquals(server.baseUrl() + "?opds", server.catalogUrl());
        Fixtures.Answer feed = Fixtures.get(server.catalogUrl(), null);
        assertEquals(200, feed.status);
        assertTrue(feed.text().contains("<feed xmlns=\"http://www.w3.org/2005/Atom\""), feed.text());
        assertTrue(feed.text().contains(server.baseUrl()), "links are absolute: " + feed.text());
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void startsOnAFreePortAndServesAFileAndARange(String binary) throws Exception {
        assertEquals("not a number", System.getenv("SHELFD_TIMEOUT_SECONDS"),
                "the test command sets a bad setting in the environment, which no server may inherit");
        ShelfServer server = start(settings(binary).build());

        assertTrue(server.port() > 0);
        assertTrue(server.prefix().matches("[0-9A-F]{16}"), server.prefix());
        assertEquals("http://127.0.0.1:" + server.port() + "/" + server.prefix() + "/", server.baseUrl());
        assertFalse(server.inErrorState());
        assertNull(server.errorLine());
        assertTrue(server.isRunning());

        Fixtures.Answer whole = Fixtures.get(server.baseUrl() + "notes.txt", null);
        assertEquals(200, whole.status);
        assertEquals(Fixtures.notes(), whole.text());
        Fixtures.Answer range = Fixtures.get(server.baseUrl() + "big.bin", "bytes=1000-1999");
        assertEquals(206, range.status);
        assertArrayEquals(Arrays.copyOfRange(Fixtures.big(), 1000, 2000), range.body);
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void aFolderThatCannotBeEnteredIsTheErrorStateSeenAtStart(String binary) throws Exception {
        String[][] cases = {
            {"no-card", "No such file or directory"},
            {"notes.txt", "Not a directory"},
        };
        for (String[] c : cases) {
            File folder = library.resolve(c[0]).toFile();
            ShelfServer server = start(Shelfd.builder(Fixtures.binary(binary), folder).build());

            assertTrue(server.inErrorState(), c[0]);
            assertEquals("shelfd: cannot enter " + folder + ": " + c[1] + "; file requests get the error text",
                    server.errorLine());
            Fixtures.Answer answer = Fixtures.get(server.baseUrl() + "notes.txt", null);
            assertTrue(answer.text().startsWith("ERROR:"), answer.text());
            assertTrue(server.isRunning());
        }
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void aDeletedEntryIsACardChange(String binary) throws Exception {
        ShelfServer server = start(settings(binary).build());
        Files.delete(library.resolve("notes.txt"));

        ShelfExit exit = server.exit().get(20, TimeUnit.SECONDS);
        assertEquals(ShelfExit.Reason.CARD_CHANGED, exit.reason(), exit.toString());
        assertEquals(0, exit.status());
        assertFalse(server.isRunning());
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void signalsFromOutsideAreAKillOrAFailure(String binary) throws Exception {
        Object[][] cases = {
            // signal, reason, status, line
            {"-KILL", ShelfExit.Reason.KILLED, 137, "killed by signal 9"},
            {"-TERM", ShelfExit.Reason.FAILED, 1, "ended with status 1 (a termination signal) without a message"},
            // what Android's app filter does to a call outside it
            {"-SYS", ShelfExit.Reason.KILLED, 159, "SIGSYS: a system call outside Android's app filter"},
        };
        for (Object[] c : cases) {
            ShelfServer server = start(settings(binary).build());
            assertEquals(server.process().pid(), server.pid());
            ProcessBuilder kill = new ProcessBuilder("kill", (String) c[0], Long.toString(server.pid()));
            assertEquals(0, kill.inheritIO().start().waitFor());

            ShelfExit exit = server.exit().get(20, TimeUnit.SECONDS);
            assertEquals(c[1], exit.reason(), exit.toString());
            assertEquals(c[2], exit.status());
            assertEquals(c[3], exit.line());
        }
    }

    /** A client that sent half a head and waits, and one that asked for big.bin and reads nothing. */
    private static List<Socket> stalledClients(ShelfServer server) throws IOException {
        Socket halfHead = new Socket("127.0.0.1", server.port());
        halfHead.getOutputStream().write(("GET /" + server.prefix() + "/notes.txt HTTP/1.1\r\n").getBytes());
        Socket notReading = new Socket();
        notReading.setReceiveBufferSize(4096);
        notReading.connect(new InetSocketAddress("127.0.0.1", server.port()));
        notReading.getOutputStream().write(("GET /" + server.prefix() + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n").getBytes());
        return Arrays.asList(halfHead, notReading);
    }

    private static List<ProcessHandle> children(ProcessHandle process, int count) throws InterruptedException {
        List<ProcessHandle> children = new ArrayList<>();
        for (long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10); children.size() < count
                && System.nanoTime() < deadline; Thread.sleep(10)) {
            children.clear();
            process.descendants().forEach(children::add);
        }
        assertEquals(count, children.size(), "a child for each stalled client");
        return children;
    }

    private static List<ProcessHandle> alive(List<ProcessHandle> processes, long withinNanos) throws InterruptedException {
        long deadline = System.nanoTime() + withinNanos;
        List<ProcessHandle> left;
        do {
            left = processes.stream().filter(ProcessHandle::isAlive).collect(Collectors.toList());
            if (left.isEmpty()) break;
            Thread.sleep(10);
        } while (System.nanoTime() < deadline);
        return left;
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void stopLeavesNoProcessAndNoThread(String binary) throws Exception {
        // Stalled clients hold children for the 120 s timeout; a stop with a
        // grace of 1 s ends them all by the end of the grace, whether the
        // server ends its children on SIGTERM or leaves them to the launcher.
        Set<String> threadsBefore = launchThreads(Set.of(), 0);
        ShelfServer server = start(settings(binary).timeoutSeconds(120).build());
        ProcessHandle process = Fixtures.process(server);
        List<Socket> clients = stalledClients(server);
        try {
            List<ProcessHandle> children = children(process, 2);

            long began = System.nanoTime();
            ShelfExit exit = server.stop(1, TimeUnit.SECONDS).get(20, TimeUnit.SECONDS);
            assertEquals(ShelfExit.Reason.STOPPED, exit.reason(), exit.toString());
            assertEquals(1, exit.status(), "SIGTERM: the server ends with status 1");
            process.onExit().get(10, TimeUnit.SECONDS);
            assertFalse(server.isRunning());
            assertThrows(ConnectException.class, () -> new Socket("127.0.0.1", server.port()).close());
            // Left alone, the children would wait for their clients for 120 s.
            assertEquals(List.of(), alive(children, TimeUnit.SECONDS.toNanos(10)), "no child outlives the grace");
            assertTrue(System.nanoTime() - began < TimeUnit.SECONDS.toNanos(11), "ended by the grace's end");
        } finally {
            for (Socket client : clients) client.close();
        }
        // The launch's threads end with the server: none is left behind.
        assertEquals(Set.of(), launchThreads(threadsBefore, TimeUnit.SECONDS.toNanos(10)));
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void theServerEndsItsChildrenOnSigterm(String binary) throws Exception {
        // With a long grace nothing is killed by the launcher for 30 s: the
        // children end within moments of SIGTERM only when the server itself
        // ends them.
        ShelfServer server = start(settings(binary).timeoutSeconds(120).build());
        ProcessHandle process = Fixtures.process(server);
        List<Socket> clients = stalledClients(server);
        try {
            List<ProcessHandle> children = children(process, 2);
            CompletableFuture<ShelfExit> stopping = server.stop(30, TimeUnit.SECONDS);
            process.onExit().get(10, TimeUnit.SECONDS);
            assertEquals(List.of(), alive(children, TimeUnit.SECONDS.toNanos(3)),
                    "the server's children end with it, long before the grace");
            assertEquals(ShelfExit.Reason.STOPPED, stopping.get(10, TimeUnit.SECONDS).reason());
        } finally {
            for (Socket client : clients) client.close();
        }
    }

    /** The threads of launches other than those named in except, once none is left or the time is over. */
    private static Set<String> launchThreads(Set<String> except, long withinNanos) throws InterruptedException {
        long deadline = System.nanoTime() + withinNanos;
        Set<String> names;
        do {
            names = Thread.getAllStackTraces().keySet().stream().filter(Thread::isAlive).map(Thread::getName)
                    .filter(name -> name.matches("shelfd-[0-9]+-.*") && !except.contains(name))
                    .collect(Collectors.toSet());
            if (names.isEmpty()) break;
            Thread.sleep(20);
        } while (System.nanoTime() < deadline);
        return names;
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void everyThreadIsANamedDaemon(String binary) throws Exception {
        ShelfServer server = start(settings(binary).build());
        List<Thread> threads = Thread.getAllStackTraces().keySet().stream()
                .filter(thread -> thread.getName().startsWith("shelfd-")).collect(Collectors.toList());
        assertTrue(threads.size() >= 3, "stdout, stderr and exit: " + threads);
        for (Thread thread : threads) assertTrue(thread.isDaemon(), thread.getName());
        server.stop(2, TimeUnit.SECONDS).get(10, TimeUnit.SECONDS);
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void twoServersAtOnce(String binary) throws Exception {
        ShelfServer first = start(settings(binary).build());
        ShelfServer second = start(settings(binary).build());

        assertNotEquals(first.port(), second.port());
        assertNotEquals(first.prefix(), second.prefix());
        for (ShelfServer server : Arrays.asList(first, second)) {
            assertEquals(Fixtures.notes(), Fixtures.get(server.baseUrl() + "notes.txt", null).text());
        }
        first.stop(2, TimeUnit.SECONDS).get(10, TimeUnit.SECONDS);
        assertTrue(second.isRunning());
        assertEquals(200, Fixtures.get(second.baseUrl() + "notes.txt", null).status);
    }

    @ParameterizedTest
    @MethodSource("dev.shelfd.launcher.Fixtures#binaries")
    void moreClientsThanTheChildCapAreAllAnswered(String binary) throws Exception {
        ShelfServer server = start(settings(binary).maxChildren(2).timeoutSeconds(30).build());
        int clients = 12;
        ExecutorService pool = Executors.newFixedThreadPool(clients);
        CountDownLatch go = new CountDownLatch(1);
        List<Future<Fixtures.Answer>> answers = new ArrayList<>();
        try {
            for (int i = 0; i < clients; i++) {
                String range = i % 2 == 0 ? null : "bytes=" + (i * 1000) + "-" + (i * 1000 + 4095);
                answers.add(pool.submit(() -> {
                    go.await();
                    return Fixtures.get(server.baseUrl() + "big.bin", range);
                }));
            }
            go.countDown();
            byte[] big = Fixtures.big();
            for (int i = 0; i < clients; i++) {
                Fixtures.Answer answer = answers.get(i).get(60, TimeUnit.SECONDS);
                if (i % 2 == 0) {
                    assertEquals(200, answer.status);
                    assertArrayEquals(big, answer.body);
                } else {
                    assertEquals(206, answer.status);
                    assertArrayEquals(Arrays.copyOfRange(big, i * 1000, i * 1000 + 4096), answer.body);
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    // ---- Starts that fail: each quickly, with a reason, never a hang -----------------

    @Test
    void startsThatFailSayWhy() throws Exception {
        File host = Fixtures.binary("host");
        File notExecutable = library.resolve("notes.txt").toFile();
        File printsNonsense = Fixtures.script(library, "nonsense.sh", "echo hello; exec sleep 30");
        File endsQuietly = Fixtures.script(library, "quiet.sh", "exit 0");
        class Case {
            final String what;
            final Shelfd shelfd;
            final ShelfExit.Reason reason;
            final int status;
            final String line;

            Case(String what, Shelfd shelfd, ShelfExit.Reason reason, int status, String line) {
                this.what = what;
                this.shelfd = shelfd;
                this.reason = reason;
                this.status = status;
                this.line = line;
            }
        }
        Function<File, Shelfd.Builder> on = file -> Shelfd.builder(file, library.toFile());
        List<Case> cases = Arrays.asList(
                new Case("a binary that is not executable", on.apply(notExecutable).build(),
                        ShelfExit.Reason.FAILED, ShelfExit.NO_STATUS, "cannot run " + notExecutable + ": "),
                new Case("no binary at all", on.apply(new File(library.toFile(), "absent")).build(),
                        ShelfExit.Reason.FAILED, ShelfExit.NO_STATUS, "No such file or directory"),
                new Case("a setting the server refuses", on.apply(host).allowOrigins("https://books.example/").build(),
                        ShelfExit.Reason.FAILED, 1, "shelfd: "),
                new Case("an empty password", on.apply(host).password("").build(),
                        ShelfExit.Reason.FAILED, 1, "shelfd: "),
                new Case("a fixed port that is taken", null, ShelfExit.Reason.FAILED, 1, "port in use"),
                new Case("a line that is no start-up line", on.apply(printsNonsense).build(),
                        ShelfExit.Reason.FAILED, 137, "not a start-up line: hello"),
                new Case("an end without a line", on.apply(endsQuietly).build(),
                        ShelfExit.Reason.FAILED, 0, "ended with status 0 before its start-up line"));
        ShelfServer holder = start(on.apply(host).build());
        for (Case c : cases) {
            Shelfd shelfd = c.shelfd != null ? c.shelfd : on.apply(host).port(holder.port()).build();
            long began = System.nanoTime();
            ShelfStartException failure = assertThrows(ShelfStartException.class,
                    () -> shelfd.start(20, TimeUnit.SECONDS), c.what);
            ShelfExit exit = failure.exit();
            assertEquals(c.reason, exit.reason(), c.what + ": " + exit);
            assertEquals(c.status, exit.status(), c.what + ": " + exit);
            assertTrue(exit.line().contains(c.line), c.what + ": " + exit);
            assertTrue(System.nanoTime() - began < TimeUnit.SECONDS.toNanos(10), c.what + " took long");
        }
    }

    @Test
    void noStartUpLineInTimeIsKilledAndNothingBlocksTheCaller() throws Exception {
        File silent = Fixtures.script(library, "silent.sh", "echo still busy >&2; exec sleep 60");
        Shelfd shelfd = Shelfd.builder(silent, library.toFile()).build();

        long began = System.nanoTime();
        CompletableFuture<ShelfServer> starting = shelfd.startAsync(3, TimeUnit.SECONDS);
        assertTrue(System.nanoTime() - began < TimeUnit.MILLISECONDS.toNanos(1500), "startAsync returns at once");
        Exception failure = assertThrows(Exception.class, () -> starting.get(20, TimeUnit.SECONDS));
        ShelfExit exit = ((ShelfStartException) failure.getCause()).exit();
        assertEquals(ShelfExit.Reason.DID_NOT_START_IN_TIME, exit.reason(), exit.toString());
        assertEquals(137, exit.status());
        assertEquals("still busy", exit.line());
    }

    @Test
    void aServerThatIgnoresSigtermIsKilledAfterTheGrace() throws Exception {
        File stubborn = Fixtures.script(library, "stubborn.sh",
                "trap '' TERM; echo http://127.0.0.1:9/0123456789ABCDEF/; exec sleep 60");
        ShelfServer server = start(Shelfd.builder(stubborn, library.toFile()).build());
        assertEquals(9, server.port());

        long began = System.nanoTime();
        ShelfExit exit = server.stop(500, TimeUnit.MILLISECONDS).get(20, TimeUnit.SECONDS);
        long tookMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - began);
        assertEquals(ShelfExit.Reason.STOPPED, exit.reason(), exit.toString());
        assertEquals(137, exit.status(), "killed after the grace");
        assertTrue(tookMillis >= 450, "not before the grace: " + tookMillis + " ms");
    }

    @Test
    void theSettingsGoToTheServerAndNothingInheritedDoes() {
        Shelfd shelfd = Shelfd.builder(new File("shelfd"), new File("books"))
                .allowOrigins("https://appassets.androidplatform.net", "null").maxChildren(8)
                .timeoutSeconds(120).archiveEntries(true).catalog(true).footerLink("https://example.org/").build();
        assertEquals("0", shelfd.environment().get("SHELFD_PORT"));
        assertEquals("1", shelfd.environment().get("SHELFD_ANNOUNCE"));
        assertEquals("https://appassets.androidplatform.net,null", shelfd.environment().get("SHELFD_ALLOW_ORIGINS"));
        assertEquals("8", shelfd.environment().get("SHELFD_MAX_CHILDREN"));
        assertEquals("120", shelfd.environment().get("SHELFD_TIMEOUT_SECONDS"));
        assertEquals("1", shelfd.environment().get("SHELFD_ARCHIVE_ENTRIES"));
        assertEquals("1", shelfd.environment().get("SHELFD_CATALOG"));
        assertEquals("https://example.org/", shelfd.environment().get("SHELFD_FOOTER_LINK"));
        String password = shelfd.environment().get("SHELFD_PASSWORD");
        assertTrue(password.matches("[0-9a-f]{48}"), password);
        Shelfd other = Shelfd.builder(new File("shelfd"), new File("books")).build();
        assertNotEquals(password, other.environment().get("SHELFD_PASSWORD"), "a fresh password each");
        assertEquals("5", other.environment().get("SHELFD_KEEP_ALIVE_SECONDS"), "kept 5 s by default");
        assertEquals(4, other.environment().size(),
                "only the password, the port, the line and keep-alive: " + other.environment());
        assertEquals(List.of("shelfd", "books"), other.command());

        Shelfd more = Shelfd.builder(new File("shelfd"), new File("books")).catalog(true).keepAliveSeconds(0)
                .commandPrefix("wrapper", "--allow", "calls.txt", "--").build();
        assertEquals("1", more.environment().get("SHELFD_CATALOG"));
        assertNull(more.environment().get("SHELFD_KEEP_ALIVE_SECONDS"), "0: no keep-alive, the server's default");
        assertEquals(List.of("wrapper", "--allow", "calls.txt", "--", "shelfd", "books"), more.command());
        assertEquals("30", Shelfd.builder(new File("shelfd"), new File("books")).keepAliveSeconds(30).build()
                .environment().get("SHELFD_KEEP_ALIVE_SECONDS"));
    }
}
