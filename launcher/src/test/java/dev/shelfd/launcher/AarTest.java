package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Enumeration;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.Test;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/**
 * The Android library archive of scripts/build-aar.sh, as an Android build
 * takes it in: no Android build system runs here, so its layout is checked,
 * not consumed.
 */
class AarTest {
    private static final String ANDROID = "http://schemas.android.com/apk/res/android";
    private static final String[] ABIS = {"arm64-v8a", "armeabi-v7a", "x86_64"};

    private static Map<String, byte[]> entries(InputStream in) throws IOException {
        Map<String, byte[]> entries = new TreeMap<>();
        try (ZipInputStream zip = new ZipInputStream(in)) {
            for (ZipEntry entry; (entry = zip.getNextEntry()) != null; ) {
                if (!entry.isDirectory()) entries.put(entry.getName(), zip.readAllBytes());
            }
        }
        return entries;
    }

    private static Element root(byte[] xml) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        Document document = factory.newDocumentBuilder().parse(new ByteArrayInputStream(xml));
        return document.getDocumentElement();
    }

    @Test
    void theArchiveHoldsTheLauncherAndTheFilterCheckedBinaries() throws Exception {
        String path = System.getProperty("shelfd.aar", "");
        assumeTrue(!path.isEmpty(), "no shelfd.aar: the Android binaries of all three ABIs are not built here "
                + "(scripts/build-android.sh, then scripts/build-aar.sh)");
        Path aar = Paths.get(path);
        Path binaries = Paths.get(System.getProperty("shelfd.androidBinary")).getParent().getParent();
        Map<String, byte[]> entries = entries(Files.newInputStream(aar));

        TreeSet<String> expected = new TreeSet<>();
        expected.add("AndroidManifest.xml");
        expected.add("R.txt");
        expected.add("classes.jar");
        for (String abi : ABIS) expected.add("jni/" + abi + "/libshelfd.so");
        assertEquals(expected, entries.keySet());

        for (String abi : ABIS) {
            assertArrayEquals(Files.readAllBytes(binaries.resolve(abi).resolve("libshelfd.so")),
                    entries.get("jni/" + abi + "/libshelfd.so"), abi + ": the bytes of the checked binary");
        }
        assertEquals(0, entries.get("R.txt").length, "a library without resources");

        Element manifest = root(entries.get("AndroidManifest.xml"));
        assertEquals("manifest", manifest.getTagName());
        assertEquals("dev.shelfd.launcher", manifest.getAttribute("package"));
        Element usesSdk = (Element) manifest.getElementsByTagName("uses-sdk").item(0);
        assertEquals("24", usesSdk.getAttributeNS(ANDROID, "minSdkVersion"));

        // classes.jar: the launcher's classes, every one Java 8 bytecode.
        Map<String, byte[]> classes = entries(new ByteArrayInputStream(entries.get("classes.jar")));
        assertTrue(classes.containsKey("dev/shelfd/launcher/Shelfd.class"), classes.keySet().toString());
        assertTrue(classes.containsKey("dev/shelfd/launcher/ShelfSupervisor.class"));
        int count = 0;
        for (Map.Entry<String, byte[]> entry : classes.entrySet()) {
            if (!entry.getKey().endsWith(".class")) continue;
            byte[] bytes = entry.getValue();
            assertEquals(0xCAFEBABE, ((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16)
                    | ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff), entry.getKey());
            assertEquals(52, ((bytes[6] & 0xff) << 8) | (bytes[7] & 0xff), entry.getKey() + ": Java 8's version");
            assertTrue(entry.getKey().startsWith("dev/shelfd/launcher/"), entry.getKey());
            count++;
        }
        assertTrue(count > 0);
        try (ZipFile library = new ZipFile(System.getProperty("shelfd.libraryJar"))) {
            for (Enumeration<? extends ZipEntry> e = library.entries(); e.hasMoreElements(); ) {
                String name = e.nextElement().getName();
                if (name.endsWith(".class")) assertTrue(classes.containsKey(name), "classes.jar lacks " + name);
            }
        }

        // The local Maven repository: the same archive and its POM.
        File repository = aar.resolveSibling("maven").toFile();
        File[] versions = new File(repository, "dev/shelfd/shelfd-android").listFiles();
        assertTrue(versions != null && versions.length == 1, "one version in " + repository);
        String version = versions[0].getName();
        Path folder = versions[0].toPath();
        assertArrayEquals(Files.readAllBytes(aar),
                Files.readAllBytes(folder.resolve("shelfd-android-" + version + ".aar")));
        Element pom = root(Files.readAllBytes(folder.resolve("shelfd-android-" + version + ".pom")));
        Map<String, String> coordinates = new TreeMap<>();
        for (String name : new String[] {"groupId", "artifactId", "version", "packaging"}) {
            coordinates.put(name, pom.getElementsByTagNameNS("*", name).item(0).getTextContent());
        }
        assertEquals(Map.of("groupId", "dev.shelfd", "artifactId", "shelfd-android", "version", version,
                "packaging", "aar"), coordinates);
        String cmake = new String(Files.readAllBytes(Paths.get(System.getProperty("shelfd.root", "."))
                .resolve("CMakeLists.txt")), StandardCharsets.UTF_8);
        assertTrue(cmake.contains("project(shelfd VERSION " + version + " "), "the project's version: " + version);
    }
}
