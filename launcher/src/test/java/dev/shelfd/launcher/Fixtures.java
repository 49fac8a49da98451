package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;

/** The binaries under test, data directories, and HTTP fetches as an app makes them. */
final class Fixtures {
    private Fixtures() {
    }

    /** The binaries every real-process test runs against: the host build and the Android x86_64 one. */
    static Stream<String> binaries() {
        return Stream.of("host", "android-x86_64");
    }

    /** The binary by name; the Android one is skipped, with the reason, where it is not built. */
    static File binary(String which) {
        String property = which.equals("host") ? "shelfd.binary" : "shelfd.androidBinary";
        String path = System.getProperty(property, "");
        assumeTrue(!path.isEmpty(), property + " is not set (the ctest registration sets it)");
        File file = new File(path);
        if (which.equals("host")) {
            if (!file.canExecute()) throw new IllegalStateException("no host binary at " + path);
        } else {
            assumeTrue(file.canExecute(), "no Android x86_64 binary at " + path
                    + " (scripts/build-android.sh builds it): that variant is skipped");
        }
        return file;
    }

    /** A fresh data directory with notes.txt (the bytes 0..199 as text digits) and big.bin (1 MiB). */
    static Path library() throws IOException {
        Path dir = Files.createTempDirectory("shelfd-launcher-");
        Files.write(dir.resolve("notes.txt"), notes().getBytes(StandardCharsets.US_ASCII));
        Files.write(dir.resolve("big.bin"), big());
        Files.createDirectories(dir.resolve("reader"));
        Files.write(dir.resolve("reader/index.html"), "<p>reader</p>".getBytes(StandardCharsets.US_ASCII));
        return dir;
    }

    static String notes() {
        StringBuilder text = new StringBuilder();
        for (int i = 0; text.length() < 1000; i++) text.append(i).append('\n');
        return text.toString();
    }

    static byte[] big() {
        byte[] bytes = new byte[1 << 20];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) (i * 31 + (i >> 11));
        return bytes;
    }

    static void removeTree(Path dir) throws IOException {
        if (dir == null || !Files.exists(dir)) return;
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    /** An answer: its status and body. */
    static final class Answer {
        final int status;
        final byte[] body;

        Answer(int status, byte[] body) {
            this.status = status;
            this.body = body;
        }

        String text() {
            return new String(body, StandardCharsets.UTF_8);
        }
    }

    /** GET url with HttpURLConnection, with a Range header when range is not null. */
    static Answer get(String url, String range) throws IOException {
        HttpURLConnection connection = (HttpURLConnection) new URL(url).openConnection();
        connection.setConnectTimeout(10000);
        connection.setReadTimeout(20000);
        if (range != null) connection.setRequestProperty("Range", range);
        try {
            int status = connection.getResponseCode();
            InputStream in = status >= 400 ? connection.getErrorStream() : connection.getInputStream();
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            if (in != null) {
                try (InputStream stream = in) {
                    byte[] piece = new byte[65536];
                    for (int n; (n = stream.read(piece)) > 0; ) body.write(piece, 0, n);
                }
            }
            return new Answer(status, body.toByteArray());
        } finally {
            connection.disconnect();
        }
    }

    /** A shell script as a stand-in binary. */
    static File script(Path dir, String name, String body) throws IOException {
        Path file = dir.resolve(name);
        Files.write(file, ("#!/bin/sh\n" + body + "\n").getBytes(StandardCharsets.US_ASCII));
        file.toFile().setExecutable(true);
        return file.toFile();
    }

    /** The process of a server this launcher started. */
    static ProcessHandle process(ShelfServer server) {
        return ProcessHandle.of(server.process().pid()).orElseThrow(IllegalStateException::new);
    }
}
