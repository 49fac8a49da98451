package dev.shelfd.example;

import dev.shelfd.launcher.ShelfExit;
import dev.shelfd.launcher.ShelfServer;
import dev.shelfd.launcher.ShelfSupervisor;
import dev.shelfd.launcher.Shelfd;
import java.io.File;
import java.util.concurrent.TimeUnit;

/**
 * The reader's server: shelfd kept running on the app's shelf folder, its
 * reader page shown. The app alone changes the shelf's top level, which holds
 * reader/ (the pages) and books/ (the books): books added, renamed or deleted
 * in books/ leave the server running; a change at the top level, the shelf
 * moved away or the card unmounted end it, and it is started again.
 */
public final class BookServer implements ShelfSupervisor.Listener {

    /** The app's side; both are called on a background thread. */
    public interface Screen {
        void load(String url);        // e.g. runOnUiThread { webView.loadUrl(url) }
        void tell(String message);    // e.g. a line in the UI, Log.w
    }

    private final ShelfSupervisor supervisor;
    private final Screen screen;
    private final String page;

    public BookServer(File nativeLibraryDir, File shelf, String page, Screen screen) {
        Shelfd shelfd = Shelfd.builder(new File(nativeLibraryDir, "libshelfd.so"), shelf)
                .maxChildren(8)         // see "The process limit of Android 12 and later"
                .timeoutSeconds(120)
                .build();
        this.supervisor = ShelfSupervisor.builder(shelfd, this).build();
        this.screen = screen;
        this.page = page;
    }

    public void start() { supervisor.start(); }            // all three return at once
    public void cardIsBack() { supervisor.cardIsBack(); }
    public void stop() { supervisor.stop(2, TimeUnit.SECONDS); }

    @Override
    public void onStarted(ShelfServer server) {
        // In the error state every file answer is "ERROR:" and the reason: the page shows it.
        if (server.inErrorState()) screen.tell(server.errorLine());
        screen.load(server.baseUrl() + page);
    }

    @Override
    public void onEnded(ShelfExit exit, ShelfSupervisor.State next) {
        if (next == ShelfSupervisor.State.WAITING_FOR_CARD) screen.tell("The card was taken out.");
        if (next == ShelfSupervisor.State.GAVE_UP) screen.tell("The book server stopped: " + exit.line());
    }
}
