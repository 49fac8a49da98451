package dev.shelfd.launcher;

/**
 * How a server ended, or why it never started: the reason, the exit status and
 * the line that says why.
 */
public final class ShelfExit {

    /** Why a server ended. */
    public enum Reason {
        /**
         * An entry of the data directory was deleted or moved away, or its file
         * system was unmounted: the card changed. Start again when it is back.
         */
        CARD_CHANGED,
        /** Ended by {@link ShelfServer#stop}. */
        STOPPED,
        /**
         * Refused to start or ended by itself with a failure: a bad setting, the
         * binary could not be run, a termination signal from someone else.
         * {@link ShelfExit#line()} says why.
         */
        FAILED,
        /**
         * Ended by a signal it does not catch: SIGKILL (9) is how Android's
         * low-memory and phantom-process killers end it; SIGSYS (31) is
         * Android's app system-call filter ending a process that made a call
         * outside it.
         */
        KILLED,
        /** Gave no start-up line within the time allowed, and was killed. */
        DID_NOT_START_IN_TIME
    }

    /** {@link #status()} of a process that never ran. */
    public static final int NO_STATUS = -1;

    private final Reason reason;
    private final int status;
    private final String line;

    ShelfExit(Reason reason, int status, String line) {
        this.reason = reason;
        this.status = status;
        this.line = line;
    }

    /** @return why the server ended */
    public Reason reason() {
        return reason;
    }

    /**
     * @return the exit status as {@link Process#waitFor()} gives it (128 + the
     *         signal's number after a signal), or {@link #NO_STATUS} when the
     *         binary could not be run
     */
    public int status() {
        return status;
    }

    /** @return the signal that ended the server, or 0 when none did */
    public int signal() {
        return status > 128 ? status - 128 : 0;
    }

    /**
     * @return the line that says why: the server's last line on stderr for a
     *         failure (for example {@code shelfd: cannot bind ...}, cut at
     *         1,024 bytes), or the launcher's own description, such as
     *         {@code killed by signal 9} or, for signal 31,
     *         {@code SIGSYS: a system call outside Android's app filter};
     *         never null
     */
    public String line() {
        return line;
    }

    /** The launcher's line for a death by a signal. */
    static String signalLine(int signal) {
        if (signal == 31) return "SIGSYS: a system call outside Android's app filter";
        return "killed by signal " + signal;
    }

    @Override
    public String toString() {
        String text = reason.name().toLowerCase(java.util.Locale.ROOT).replace('_', ' ');
        if (status != NO_STATUS) text += " (status " + status + ")";
        return text + ": " + line;
    }
}
