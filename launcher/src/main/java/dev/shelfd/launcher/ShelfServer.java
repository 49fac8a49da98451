package dev.shelfd.launcher;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * A server that has started: it listens on {@link #port()}, and every file is
 * fetched as {@code baseUrl() + "books/moby.epub"}. Get one from
 * {@link Shelfd#start} or {@link Shelfd#startAsync}.
 */
public final class ShelfServer {

    /** What stops a server: the launch that started it, or a test's stand-in. */
    interface Stopper {
        void stop(long graceNanos);
    }

    private final String baseUrl;
    private final int port;
    private final String prefix;
    private final String errorLine;
    private final boolean errorState;
    private final CompletableFuture<ShelfExit> exit;
    private final Stopper stopper;

    ShelfServer(String baseUrl, int port, String prefix, boolean errorState, String errorLine,
                CompletableFuture<ShelfExit> exit, Stopper stopper) {
        this.baseUrl = baseUrl;
        this.port = port;
        this.prefix = prefix;
        this.errorState = errorState;
        this.errorLine = errorLine;
        this.exit = exit;
        this.stopper = stopper;
    }

    /** @return {@code http://127.0.0.1:<port>/<prefix>/}, ending in "/" */
    public String baseUrl() {
        return baseUrl;
    }

    /**
     * @return {@code baseUrl() + "?opds"}: the OPDS 1.2 feed of the top folder,
     *         the start of the catalog of a server built with
     *         {@code catalog(true)} (add {@code "2"} for OPDS 2.0 JSON). A
     *         server without the catalog gives no answer there.
     */
    public String catalogUrl() {
        return baseUrl + "?opds";
    }

    /** @return the TCP port on 127.0.0.1, chosen by the system unless a port was set */
    public int port() {
        return port;
    }

    /** @return the access prefix, 16 hexadecimal digits */
    public String prefix() {
        return prefix;
    }

    /**
     * @return true when the server could not enter the data directory (no
     *         card, a path that is not there): it runs, but every file request
     *         gets the text "ERROR:" and the reason. Start it again once the
     *         directory is there.
     */
    public boolean inErrorState() {
        return errorState;
    }

    /**
     * @return in the error state, the server's line that says why, for example
     *         {@code shelfd: cannot enter /storage/X/books: No such file or
     *         directory; file requests get the error text}; else null
     */
    public String errorLine() {
        return errorLine;
    }

    /**
     * @return a future completed when the server has ended, with the reason;
     *         its callbacks run on a thread of the launcher, not the caller's
     */
    public CompletableFuture<ShelfExit> exit() {
        return exit;
    }

    /** @return true until the server has ended */
    public boolean isRunning() {
        return !exit.isDone();
    }

    /**
     * Stops the server: SIGTERM at once, SIGKILL when it has not ended after
     * {@code grace}. Returns at once; the future completes with
     * {@link ShelfExit.Reason#STOPPED} once it has ended (or with how it had
     * ended before). Calling it again changes nothing.
     *
     * @param grace how long to wait before the kill
     * @param unit the unit of grace
     * @return the future of {@link #exit()}
     */
    public CompletableFuture<ShelfExit> stop(long grace, TimeUnit unit) {
        stopper.stop(unit.toNanos(grace));
        return exit;
    }

    /** The process, for tests; null for a stand-in. */
    Process process() {
        return stopper instanceof Launch ? ((Launch) stopper).process() : null;
    }

    @Override
    public String toString() {
        return errorState ? baseUrl + " (error state)" : baseUrl;
    }
}
