package dev.shelfd.launcher;

import java.io.File;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;

/**
 * The settings of a shelfd server, and its start. Immutable: one instance
 * starts any number of servers, each on a port of its own.
 *
 * <pre>{@code
 * Shelfd shelfd = Shelfd.builder(new File(nativeLibraryDir, "libshelfd.so"), booksDir)
 *         .maxChildren(8)
 *         .build();
 * ShelfServer server = shelfd.start(10, TimeUnit.SECONDS);   // not on the UI thread
 * }</pre>
 *
 * Every server is started on port 0 (the system picks a free port) unless
 * {@link Builder#port(int)} says otherwise, with the start-up line on, and
 * with a random password unless one is given. The password is drawn once, when
 * the builder builds this {@code Shelfd}: every server it starts (a supervisor's
 * restarts too) gets the same one. The start-up line tells the access prefix,
 * so the app never needs the login route.
 */
public final class Shelfd {

    final File binary;
    final File dataDir;
    private final Map<String, String> environment;

    private Shelfd(Builder builder) {
        binary = builder.binary;
        dataDir = builder.dataDir;
        Map<String, String> env = new LinkedHashMap<>();
        env.put("SHELFD_PASSWORD", builder.password != null ? builder.password : freshPassword());
        env.put("SHELFD_PORT", Integer.toString(builder.port));
        env.put("SHELFD_ANNOUNCE", "1");
        if (!builder.allowOrigins.isEmpty()) env.put("SHELFD_ALLOW_ORIGINS", joined(builder.allowOrigins));
        if (builder.maxChildren >= 0) env.put("SHELFD_MAX_CHILDREN", Integer.toString(builder.maxChildren));
        if (builder.timeoutSeconds > 0) env.put("SHELFD_TIMEOUT_SECONDS", Integer.toString(builder.timeoutSeconds));
        if (builder.archiveEntries) env.put("SHELFD_ARCHIVE_ENTRIES", "1");
        if (builder.catalog) env.put("SHELFD_CATALOG", "1");
        if (builder.footerLink != null) env.put("SHELFD_FOOTER_LINK", builder.footerLink);
        environment = Collections.unmodifiableMap(env);
    }

    /**
     * @param binary the shelfd executable; in an app,
     *        {@code new File(applicationInfo.nativeLibraryDir, "libshelfd.so")}
     * @param dataDir the folder to serve
     * @return a builder with the defaults: port 0, a random password (drawn
     *         by {@link Builder#build()}, one per {@code Shelfd}), no
     *         allowed origins, no child cap, the server's own timeout
     */
    public static Builder builder(File binary, File dataDir) {
        return new Builder(binary, dataDir);
    }

    /** @return the folder this server serves */
    public File dataDir() {
        return dataDir;
    }

    /** The SHELFD_* variables a server is started with, the password among them. */
    Map<String, String> environment() {
        return environment;
    }

    /**
     * Starts a server and waits for its start-up line, at most {@code timeout}.
     * Blocks the calling thread: call it on a background thread, or use
     * {@link #startAsync}.
     *
     * @param timeout how long to wait for the start-up line; a server that has
     *        given none by then is killed
     * @param unit the unit of timeout
     * @return the running server; it may be in the error state
     *         ({@link ShelfServer#inErrorState()})
     * @throws ShelfStartException when it ended before its start-up line (a
     *         bad setting, a binary that cannot be run) or gave none in time
     * @throws InterruptedException when the thread was interrupted; the server
     *         is then stopped
     */
    public ShelfServer start(long timeout, TimeUnit unit) throws ShelfStartException, InterruptedException {
        Launch launch = Launch.begin(this, unit.toNanos(timeout));
        try {
            return launch.started.get();
        } catch (ExecutionException e) {
            throw (ShelfStartException) e.getCause();
        } catch (InterruptedException e) {
            launch.stop(0);
            throw e;
        }
    }

    /**
     * Starts a server without blocking. The future completes with the running
     * server once its start-up line has come, or with a
     * {@link ShelfStartException} when it ended before, or gave no line
     * within {@code timeout} (it is then killed). Its callbacks run on a thread
     * of the launcher.
     *
     * @param timeout how long to wait for the start-up line
     * @param unit the unit of timeout
     * @return the future of the running server
     */
    public CompletableFuture<ShelfServer> startAsync(long timeout, TimeUnit unit) {
        return Launch.begin(this, unit.toNanos(timeout)).started;
    }

    private static String freshPassword() {
        byte[] secret = new byte[24];
        new SecureRandom().nextBytes(secret);
        StringBuilder text = new StringBuilder();
        for (byte b : secret) text.append(Character.forDigit((b >> 4) & 15, 16)).append(Character.forDigit(b & 15, 16));
        return text.toString();
    }

    private static String joined(List<String> items) {
        StringBuilder text = new StringBuilder();
        for (String item : items) {
            if (text.length() > 0) text.append(',');
            text.append(item);
        }
        return text.toString();
    }

    /** The settings of {@link Shelfd}; each has the server's meaning (see its README). */
    public static final class Builder {
        private final File binary;
        private final File dataDir;
        private String password;
        private int port = 0;
        private final List<String> allowOrigins = new ArrayList<>();
        private int maxChildren = -1;
        private int timeoutSeconds = 0;
        private boolean archiveEntries;
        private boolean catalog;
        private String footerLink;

        private Builder(File binary, File dataDir) {
            if (binary == null || dataDir == null) throw new NullPointerException("binary and dataDir are required");
            this.binary = binary;
            this.dataDir = dataDir;
        }

        /**
         * @param password the login password (SHELFD_PASSWORD); by default a
         *        fresh random one, which nobody needs since the start-up line
         *        tells the access prefix
         * @return this builder
         */
        public Builder password(String password) {
            this.password = password;
            return this;
        }

        /**
         * @param port the TCP port on 127.0.0.1 (SHELFD_PORT); 0, the default,
         *        lets the system choose a free one
         * @return this builder
         */
        public Builder port(int port) {
            this.port = port;
            return this;
        }

        /**
         * @param origins the origins whose pages may read the answers
         *        (SHELFD_ALLOW_ORIGINS), for example
         *        {@code "https://appassets.androidplatform.net"}
         * @return this builder
         */
        public Builder allowOrigins(String... origins) {
            allowOrigins.clear();
            allowOrigins.addAll(Arrays.asList(origins));
            return this;
        }

        /**
         * @param maxChildren most connection children at once
         *        (SHELFD_MAX_CHILDREN); 0: no cap. Unset: the server's default
         * @return this builder
         */
        public Builder maxChildren(int maxChildren) {
            this.maxChildren = maxChildren;
            return this;
        }

        /**
         * @param seconds the read and send timeout of a connection
         *        (SHELFD_TIMEOUT_SECONDS). Unset: the server's default
         * @return this builder
         */
        public Builder timeoutSeconds(int seconds) {
            this.timeoutSeconds = seconds;
            return this;
        }

        /**
         * @param on whether a path past a ZIP archive names an entry inside it
         *        (SHELFD_ARCHIVE_ENTRIES)
         * @return this builder
         */
        public Builder archiveEntries(boolean on) {
            this.archiveEntries = on;
            return this;
        }

        /**
         * @param on whether every folder answers with an OPDS catalog feed of
         *        its books ({@code FOLDER/?opds}, {@code ?opds2}), with covers,
         *        search and comic pages (SHELFD_CATALOG); it turns the archive
         *        entries on too. {@link ShelfServer#catalogUrl()} is its start
         * @return this builder
         */
        public Builder catalog(boolean on) {
            this.catalog = on;
            return this;
        }

        /**
         * @param link the link in the footer of error pages (SHELFD_FOOTER_LINK)
         * @return this builder
         */
        public Builder footerLink(String link) {
            this.footerLink = link;
            return this;
        }

        /**
         * The server checks the values when it starts: a bad one makes
         * {@link Shelfd#start} fail with the server's line that says why.
         *
         * @return the settings
         */
        public Shelfd build() {
            return new Shelfd(this);
        }
    }
}
