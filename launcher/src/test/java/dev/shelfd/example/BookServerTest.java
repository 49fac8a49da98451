package dev.shelfd.example;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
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
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The Android guide's example, run as an app would run it, and the guide showing it as it is. */
class BookServerTest {

    private static File binary(String property) {
        String path = System.getProperty(property, "");
        File file = new File(path);
        if (property.equals("shelfd.binary")) assertTrue(file.canExecute(), "no host binary at " + path);
        assumeTrue(file.canExecute(), "no Android x86_64 binary at " + path
                + " (scripts/build-android.sh builds it): that variant is skipped");
        return file;
    }

    private static String fetch(String url) throws IOException {
        HttpURLConnection connection = (HttpURLConnection) new URL(url).openConnection();
        connection.setReadTimeout(20000);
        try (InputStream in = connection.getInputStream()) {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            byte[] piece = new byte[8192];
            for (int n; (n = in.read(piece)) > 0; ) body.write(piece, 0, n);
            return connection.getResponseCode() + " " + body.toString("UTF-8");
        } finally {
            connection.disconnect();
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"shelfd.binary", "shelfd.androidBinary"})
    void showsTheReaderAndComesBackWithTheCard(String property) throws Exception {
        File binary = binary(property);
        // The app's layout: the binary as libshelfd.so in the native library folder.
        Path nativeLibraryDir = Files.createTempDirectory("shelfd-lib-");
        Files.createSymbolicLink(nativeLibraryDir.resolve("libshelfd.so"), binary.getAbsoluteFile().toPath());
        Path card = Files.createTempDirectory("shelfd-card-");
        Path shelf = Files.createDirectories(card.resolve("shelf"));
        Path reader = Files.createDirectories(shelf.resolve("reader"));
        Path books = Files.createDirectories(shelf.resolve("books"));
        Files.write(reader.resolve("index.html"), "<p>reader</p>".getBytes(StandardCharsets.UTF_8));
        Files.write(books.resolve("moby.epub"), "moby".getBytes(StandardCharsets.UTF_8));

        BlockingQueue<String> loaded = new LinkedBlockingQueue<>();
        BlockingQueue<String> told = new LinkedBlockingQueue<>();
        BookServer server = new BookServer(nativeLibraryDir.toFile(), shelf.toFile(),
                "reader/index.html?book=../books/moby.epub", new BookServer.Screen() {
                    @Override
                    public void load(String url) {
                        loaded.add(url);
                    }

                    @Override
                    public void tell(String message) {
                        told.add(message);
                    }
                });
        try {
            server.start();
            String first = loaded.poll(20, TimeUnit.SECONDS);
            assertNotNull(first, "the reader page was loaded");
            assertTrue(first.matches("http://127\\.0\\.0\\.1:[0-9]+/[0-9A-F]{16}/reader/index\\.html"
                    + "\\?book=\\.\\./books/moby\\.epub"), first);
            assertEquals("200 <p>reader</p>", fetch(first));
            // The book's URL as the page resolves it.
            String book = new URL(new URL(first), "../books/moby.epub").toString();
            assertEquals("200 moby", fetch(book));

            // A download finished in books/ (x.part renamed to x.epub), a
            // book deleted there: the server runs on, the page stays.
            Files.write(books.resolve("dick.part"), "dick".getBytes(StandardCharsets.UTF_8));
            Files.move(books.resolve("dick.part"), books.resolve("dick.epub"));
            Files.delete(books.resolve("moby.epub"));
            assertEquals("200 dick", fetch(book.replace("moby", "dick")));
            assertEquals(null, loaded.poll(1, TimeUnit.SECONDS), "no new server for a change one level down");

            // The app replaces its reader pages at the top level: a new
            // server at once, a new page.
            Files.move(reader, shelf.resolve("reader.old"));
            Files.move(shelf.resolve("reader.old"), reader);
            String second = loaded.poll(20, TimeUnit.SECONDS);
            assertNotNull(second, "the reader page was loaded again");
            assertNotEquals(first, second, "another port and prefix");
            assertEquals("200 <p>reader</p>", fetch(second));

            // The card goes (the shelf with it): the app is told, and waits;
            // it comes back: a new server, a new page.
            Files.move(shelf, card.resolve("elsewhere"));
            Files.move(card.resolve("elsewhere/reader"), card.resolve("elsewhere/reader.gone"));
            assertEquals("The card was taken out.", told.poll(20, TimeUnit.SECONDS));
            assertTrue(loaded.isEmpty(), "no server without the shelf");
            Files.move(card.resolve("elsewhere/reader.gone"), card.resolve("elsewhere/reader"));
            Files.move(card.resolve("elsewhere"), shelf);
            server.cardIsBack();
            String third = loaded.poll(20, TimeUnit.SECONDS);
            assertNotNull(third, "the reader page was loaded once more");
            assertEquals("200 <p>reader</p>", fetch(third));
        } finally {
            server.stop();
            try (Stream<Path> paths = Stream.concat(Files.walk(card), Files.walk(nativeLibraryDir))) {
                paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    @Test
    void theReadmeShowsTheExampleAsItIs() throws IOException {
        Path root = Paths.get(System.getProperty("shelfd.root", "."));
        String name = "launcher/src/example/java/dev/shelfd/example/BookServer.java";
        String example = new String(Files.readAllBytes(root.resolve(name)), StandardCharsets.UTF_8);
        String readme = new String(Files.readAllBytes(root.resolve("docs/android.md")), StandardCharsets.UTF_8);

        // The first java block after the file's name in the guide.
        Matcher block = Pattern.compile("`" + Pattern.quote(name) + "`.*?\n```java\n(.*?)```\n", Pattern.DOTALL)
                .matcher(readme);
        assertTrue(block.find(), "the Android guide shows " + name + " in a java block after its name");
        assertEquals(example, block.group(1), "the Android guide's BookServer is the file as it is");
    }
}
