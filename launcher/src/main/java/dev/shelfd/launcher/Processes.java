package dev.shelfd.launcher;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * What the launcher needs of processes beyond java.lang.Process, with what
 * both an app's runtime and a JVM have: the process number, the processes
 * it started (from /proc, where an app sees its own processes), and a kill
 * by number that cannot hit a newer process that took an old number.
 */
final class Processes {
    private Processes() {
    }

    /** A process as seen at one moment: its number and its start time, which tells it from a later one. */
    static final class Seen {
        final int pid;
        final long startTime;

        Seen(int pid, long startTime) {
            this.pid = pid;
            this.startTime = startTime;
        }
    }

    /** @return the number of a process, or -1 when the runtime does not tell */
    static long pid(Process process) {
        try {
            // Java 9 and later.
            Method pid = Process.class.getMethod("pid");
            return ((Number) pid.invoke(process)).longValue();
        } catch (ReflectiveOperationException | RuntimeException e) {
            // an older runtime: Android's, or Java 8
        }
        try {
            // Android's process class (and Java 8's) keeps it in a field.
            Field pid = process.getClass().getDeclaredField("pid");
            pid.setAccessible(true);
            return pid.getInt(process);
        } catch (ReflectiveOperationException | RuntimeException e) {
            return -1;
        }
    }

    /**
     * @return every process below pid (children, their children ...) that
     *         /proc shows; none where there is no /proc or pid is unknown
     */
    static List<Seen> descendants(long pid) {
        List<Seen> found = new ArrayList<>();
        String[] names = new File("/proc").list();
        if (pid <= 0 || names == null) return found;
        Map<Integer, List<Seen>> byParent = new HashMap<>();
        for (String name : names) {
            if (name.isEmpty() || !Character.isDigit(name.charAt(0))) continue;
            long[] stat = stat(name);
            if (stat == null) continue;
            Seen seen = new Seen(Integer.parseInt(name), stat[1]);
            List<Seen> children = byParent.get((int) stat[0]);
            if (children == null) byParent.put((int) stat[0], children = new ArrayList<>());
            children.add(seen);
        }
        List<Integer> parents = new ArrayList<>();
        parents.add((int) pid);
        for (int i = 0; i < parents.size() && i < 100000; i++) {
            List<Seen> children = byParent.get(parents.get(i));
            if (children == null) continue;
            for (Seen child : children) {
                found.add(child);
                parents.add(child.pid);
            }
        }
        return found;
    }

    /** SIGKILL to each process still there with the same start time. */
    static void killAll(List<Seen> processes) {
        List<Integer> stillThere = new ArrayList<>();
        for (Seen seen : processes) {
            long[] stat = stat(Integer.toString(seen.pid));
            if (stat != null && stat[1] == seen.startTime) stillThere.add(seen.pid);
        }
        if (stillThere.isEmpty()) return;
        if (killWithOs(stillThere) || killWithHandle(stillThere)) return;
        List<String> command = new ArrayList<>();
        command.add("kill");
        command.add("-KILL");
        for (int pid : stillThere) command.add(Integer.toString(pid));
        try {
            Process kill = new ProcessBuilder(command).start();
            kill.getOutputStream().close();
            kill.getInputStream().close();
            kill.getErrorStream().close();
            kill.waitFor();
        } catch (IOException e) {
            // no kill program: nothing more can be done
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** SIGKILL to pid through Android's android.system.Os; false where there is none. */
    static boolean kill(long pid) {
        List<Integer> pids = new ArrayList<>();
        pids.add((int) pid);
        return pid > 0 && killWithOs(pids);
    }

    // Android's android.system.Os.kill (API level 21): no process to start.
    private static boolean killWithOs(List<Integer> pids) {
        Method kill;
        try {
            kill = Class.forName("android.system.Os").getMethod("kill", int.class, int.class);
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            return false;
        }
        for (int pid : pids) {
            try {
                kill.invoke(null, pid, 9);
            } catch (ReflectiveOperationException | RuntimeException e) {
                // gone meanwhile
            }
        }
        return true;
    }

    // Java 9 and later: ProcessHandle.of(pid).destroyForcibly(), no process to start.
    private static boolean killWithHandle(List<Integer> pids) {
        Method of;
        Method destroy;
        Method orElse;
        try {
            Class<?> handle = Class.forName("java.lang.ProcessHandle");
            of = handle.getMethod("of", long.class);
            destroy = handle.getMethod("destroyForcibly");
            orElse = Class.forName("java.util.Optional").getMethod("orElse", Object.class);
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            return false;
        }
        for (int pid : pids) {
            try {
                Object found = orElse.invoke(of.invoke(null, (long) pid), (Object) null);
                if (found != null) destroy.invoke(found);
            } catch (ReflectiveOperationException | RuntimeException e) {
                // gone meanwhile
            }
        }
        return true;
    }

    /** @return {parent, start time} from /proc/NAME/stat, or null when it cannot be read */
    private static long[] stat(String name) {
        byte[] bytes = new byte[1024];
        int length = 0;
        try (InputStream in = new FileInputStream("/proc/" + name + "/stat")) {
            for (int n; length < bytes.length && (n = in.read(bytes, length, bytes.length - length)) > 0; ) {
                length += n;
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
        String text = new String(bytes, 0, length, StandardCharsets.US_ASCII);
        // pid (comm) state ppid ... starttime: the name may hold anything, so
        // count the fields after its last ')'.
        int close = text.lastIndexOf(')');
        if (close < 0) return null;
        String[] fields = text.substring(close + 2).trim().split(" ");
        if (fields.length < 20) return null;
        try {
            return new long[] {Long.parseLong(fields[1]), Long.parseLong(fields[19])};
        } catch (NumberFormatException e) {
            return null;
        }
    }
}
