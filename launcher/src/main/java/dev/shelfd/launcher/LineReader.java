package dev.shelfd.launcher;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;

/**
 * Lines of a process's output, each cut at a length: a line that never ends
 * costs its cut and no more (the rest is read and dropped), so no output of
 * the server can fill the app's heap.
 */
final class LineReader {
    private final InputStream in;
    private final byte[] buffer = new byte[4096];
    private int next;
    private int end;

    LineReader(InputStream in) {
        this.in = in;
    }

    /**
     * @param max the most bytes kept of the line
     * @return the next line without its end (and without a carriage return
     *         before it), cut at max bytes; the last line even without its
     *         end; null at the end of the stream
     */
    String next(int max) throws IOException {
        byte[] line = new byte[max];
        int length = 0;
        boolean any = false;
        while (true) {
            if (next == end) {
                int n = in.read(buffer);
                if (n <= 0) return any ? text(line, length) : null;
                next = 0;
                end = n;
            }
            any = true;
            byte b = buffer[next++];
            if (b == '\n') return text(line, length);
            if (length < max) line[length++] = b;
        }
    }

    /** Reads and drops everything up to the end of the stream. */
    void skipToEnd() throws IOException {
        next = end;
        while (in.read(buffer) >= 0) {
            // nothing more is expected; read to the end all the same
        }
    }

    private static String text(byte[] line, int length) {
        if (length > 0 && line[length - 1] == '\r') length--;
        return new String(line, 0, length, StandardCharsets.UTF_8);
    }
}
