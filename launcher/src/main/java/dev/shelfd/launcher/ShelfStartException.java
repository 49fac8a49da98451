package dev.shelfd.launcher;

/** The server did not start: {@link #exit()} says how it ended and why. */
public final class ShelfStartException extends Exception {
    private static final long serialVersionUID = 1L;

    private final transient ShelfExit exit;

    ShelfStartException(ShelfExit exit) {
        super(exit.toString());
        this.exit = exit;
    }

    /** @return how the server ended before its start-up line */
    public ShelfExit exit() {
        return exit;
    }
}
