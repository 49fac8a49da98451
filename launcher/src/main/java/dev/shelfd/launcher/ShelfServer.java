package dev.shelfd.launcher;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * A server that has started: it listens on {@link #port()}, and every file is
 * fetched as {@code baseUrl() + "books/moby.epub"}. Get one from
 * {@link Shelfd#start} or {@link Shelfd#startAsync}.
 */
public final class ShelfServer {

    /** The process behind a server: the launch that started it, or a test's stand-in. */
    interface Handle {
        /** SIGTERM now, SIGKILL after the grace; a second call changes nothing. */
        void stop(long graceNanos);

        /** @return whether the process runs, whatever any future says */
        default boolean isAlive() {
            return true;
        }

        /** @return the process number, or -1 */
        default long pid() {
            return -1;
        }
    }

    private final String baseUrl;
    private final int port;
    private final String prefix;
    private final String errorLine;
    private final boolean errorState;
    private final CompletableFuture<ShelfExit> exit;
    private final Handle handle;

    ShelfServer(String baseUrl, int port, String prefix, boolean errorState, String errorLine,
                CompletableFuture<ShelfExit> exit, Handle handle) {
        this.baseUrl = baseUrl;
        this.port = port;
        this.prefix = prefix;
        this.errorState = errorState;
        this.errorLine = errorLine;
        this.exit = exit;
        this.handle = handle;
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
     * @return the server's process number, for logs and for tools; -1 when
     *         the runtime does not tell it. With a
     *         {@link Shelfd.Builder#commandPrefix command prefix}, the
     *         prefix's process (the same one when the wrapper replaces itself
     *         with the server, as {@code exec} does)
     */
    public long pid() {
        return handle.pid();
    }

    /**
     * @return a future completed when the server has ended, with the reason.
     *         Each call gives a new copy: cancelling or completing it changes
     *         nothing for the server or for other holders. Every dependent
     *         stage runs on a thread of the launcher, never the caller's, even
     *         when the server has already ended.
     */
    public CompletableFuture<ShelfExit> exit() {
        return LauncherFuture.copyOf(exit);
    }

    /** The internal end, for the launcher's own stages, which run on the thread that completes it. */
    CompletableFuture<ShelfExit> ended() {
        return exit;
    }

    /** @return true while the server's process runs (whatever became of any future) */
    public boolean isRunning() {
        return !exit.isDone() && handle.isAlive();
    }

    /**
     * Stops the server: SIGTERM at once, on which the server ends its
     * connection children and itself. After {@code grace}, SIGKILL to the
     * server and to every process it started, when the server still runs, and
     * to each of its children seen at the SIGTERM that is still there, so that
     * nothing of it is left. Returns at once; the future completes with
     * {@link ShelfExit.Reason#STOPPED} once it has ended (or with how it had
     * ended before). Calling it again changes nothing.
     *
     * @param grace how long the server and its children have before the kill
     * @param unit the unit of grace
     * @return a copy of {@link #exit()}
     */
    public CompletableFuture<ShelfExit> stop(long grace, TimeUnit unit) {
        handle.stop(unit.toNanos(grace));
        return exit();
    }

    /** The process, for tests; null for a stand-in. */
    Process process() {
        return handle instanceof Launch ? ((Launch) handle).processForTests() : null;
    }

    @Override
    public String toString() {
        return errorState ? baseUrl + " (error state)" : baseUrl;
    }
}
