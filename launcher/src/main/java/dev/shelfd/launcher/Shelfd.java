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

    /** The launcher's keep-alive time: a page's requests share a few connections. */
    static final int DEFAULT_KEEP_ALIVE_SECONDS = 5;

    final File binary;
    final File dataDir;
    private final List<String> command;
    private final Map<String, String> environment;

    private Shelfd(Builder builder) {
        binary = builder.binary;
        dataDir = builder.dataDir;
        List<String> words = new ArrayList<>(builder.commandPrefix);
        words.add(binary.getPath());
        words.add(dataDir.getPath());
        command = Collections.unmodifiableList(words);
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
        if (builder.keepAliveSeconds != 0) {  // the server refuses a bad value, as every other
            env.put("SHELFD_KEEP_ALIVE_SECONDS", Integer.toString(builder.keepAliveSeconds));
        }
        environment = Collections.unmodifiableMap(env);
    }

    /**
     * @param binary the shelfd executable; in an app,
     *        {@code new File(applicationInfo.nativeLibraryDir, "libshelfd.so")}
     * @param dataDir the folder to serve
     * @return a builder with the defaults: port 0, a random password (drawn
     *         by {@link Builder#build()}, one per {@code Shelfd}), no
     *         allowed origins, no child cap, the server's own timeout,
     *         connections kept 5 s for a next request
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

    /** The command a server is started with: the prefix, the binary, the data directory. */
    List<String> command() {
        return command;
    }

    /**
     * Starts a server and waits for its start-up line, at most {@code timeout}
     * (the deadline holds whatever the server's output does). Blocks the
     * calling thread: call it on a background thread, or use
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
     *         is then killed
     */
    public ShelfServer start(long timeout, TimeUnit unit) throws ShelfStartException, InterruptedException {
        Launch launch = Launch.begin(this, unit.toNanos(timeout));
        try {
            return launch.started.get();
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            if (cause instanceof ShelfStartException) throw (ShelfStartException) cause;
            throw new IllegalStateException("the start failed unexpectedly", cause);
        } catch (InterruptedException e) {
            launch.cancelStart();
            throw e;
        }
    }

    /**
     * Starts a server without blocking: returns at once, and the process is
     * started on a thread of the launcher. The future completes with the
     * running server once its start-up line has come, or with a
     * {@link ShelfStartException} when it ended before, or gave no line
     * within {@code timeout} (it is then killed). Every dependent stage runs
     * on a thread of the launcher, never the caller's, even one added after
     * the future completed.
     *
     * <p>Cancelling the future (as a cancelled coroutine's {@code await()}
     * does) before the start-up line kills the server; a server whose line
     * comes after the future was cancelled or completed by someone else is
     * stopped: no server runs that nobody holds.
     *
     * @param timeout how long to wait for the start-up line
     * @param unit the unit of timeout
     * @return the future of the running server
     */
    public CompletableFuture<ShelfServer> startAsync(long timeout, TimeUnit unit) {
        Launch launch = Launch.begin(this, unit.toNanos(timeout));
        LauncherFuture<ShelfServer> handed = new LauncherFuture<>();
        // Runs on whichever thread completes the future handed out: the
        // launch's (it is the only holder of the server) or the app's (a
        // cancel), which then only tells the launch.
        handed.whenCompleteInPlace((server, failure) -> {
            if (!launch.started.isDone()) launch.cancelStart();
        });
        launch.started.whenComplete((server, failure) -> {
            boolean taken = failure != null ? handed.completeExceptionally(failure) : handed.complete(server);
            if (!taken && server != null) launch.cancelStart();
        });
        return handed;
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
        private int keepAliveSeconds = DEFAULT_KEEP_ALIVE_SECONDS;
        private final List<String> commandPrefix = new ArrayList<>();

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
         * @param seconds how long a connection waits for a next request
         *        (SHELFD_KEEP_ALIVE_SECONDS), so that a page's many requests
         *        share a few connections and a fork each; 5 by default here.
         *        Each idle connection holds a child of the server, counted
         *        against {@link #maxChildren}: a WebView keeps up to six per
         *        origin. 0: every answer closes its connection
         * @return this builder
         */
        public Builder keepAliveSeconds(int seconds) {
            this.keepAliveSeconds = seconds;
            return this;
        }

        /**
         * @param words a program and its arguments that run the server: the
         *        command becomes {@code words... binary dataDir}. For a
         *        wrapper, such as one that installs a system-call filter
         *        before it replaces itself with the server ({@code exec});
         *        none by default
         * @return this builder
         */
        public Builder commandPrefix(String... words) {
            commandPrefix.clear();
            commandPrefix.addAll(Arrays.asList(words));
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
