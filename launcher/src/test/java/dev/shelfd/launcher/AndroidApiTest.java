package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;

/**
 * The library runs in apps from API level 24 on: every JDK class, method and
 * field its classes refer to must be in the reviewed list
 * launcher/android-api.txt.
 */
class AndroidApiTest {

    private static final Pattern REFERENCE =
            Pattern.compile("= (?:Methodref|InterfaceMethodref|Fieldref|Class) +\\S+ +// +(\"?javax?/\\S+)");

    @Test
    void everyJdkMemberTheLibraryUsesIsReviewed() throws Exception {
        Path root = Paths.get(System.getProperty("shelfd.root", "."));
        String jar = System.getProperty("shelfd.libraryJar", "");
        assertTrue(new java.io.File(jar).isFile(), "shelfd.libraryJar names the built library: " + jar);

        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "javap").toString());
        command.add("-v");
        command.add("-p");
        command.add("-cp");
        command.add(jar);
        try (ZipFile zip = new ZipFile(jar)) {
            for (Enumeration<? extends ZipEntry> entries = zip.entries(); entries.hasMoreElements(); ) {
                String name = entries.nextElement().getName();
                if (name.endsWith(".class")) command.add(name.substring(0, name.length() - 6).replace('/', '.'));
            }
        }
        Process javap = new ProcessBuilder(command).redirectErrorStream(true).start();
        String listing = readAll(javap.getInputStream());
        assertEquals(0, javap.waitFor(), listing);

        TreeSet<String> used = new TreeSet<>();
        for (Matcher reference = REFERENCE.matcher(listing); reference.find(); ) used.add(reference.group(1));
        TreeSet<String> reviewed = new TreeSet<>();
        for (String line : Files.readAllLines(root.resolve("launcher/android-api.txt"), StandardCharsets.UTF_8)) {
            String entry = line.replaceAll("#.*", "").trim();
            if (!entry.isEmpty()) reviewed.add(entry);
        }

        TreeSet<String> unreviewed = new TreeSet<>(used);
        unreviewed.removeAll(reviewed);
        assertTrue(unreviewed.isEmpty(), "check these against Android's API level 24, then list them in "
                + "launcher/android-api.txt:\n" + String.join("\n", unreviewed));
        assertTrue(used.contains("java/lang/ProcessBuilder.start:()Ljava/lang/Process;"), "the listing was read");
    }

    private static String readAll(InputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] piece = new byte[65536];
        for (int n; (n = in.read(piece)) > 0; ) out.write(piece, 0, n);
        return out.toString("UTF-8");
    }
}
