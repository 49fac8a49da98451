package dev.shelfd.launcher;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import dev.shelfd.launcher.ShelfExit.Reason;
import dev.shelfd.launcher.ShelfSupervisor.State;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The supervisor's decisions, with a clock that moves only when the test says
 * and servers that start and end only when the test says: no process, no sleep.
 */
class ShelfSupervisorTest {

    /** Time that stands still until advanced; due tasks run in the advancing thread. */
    static final class FakeClock implements ShelfSupervisor.Clock {
        long now;
        final List<long[]> due = new ArrayList<>();   // {time, index into tasks}
        final List<Runnable> tasks = new ArrayList<>();

        @Override
        public long nowNanos() {
            return now;
        }

        @Override
        public Runnable schedule(Runnable task, long delayNanos) {
            long[] entry = {now + delayNanos, tasks.size()};
            due.add(entry);
            tasks.add(task);
            return () -> due.remove(entry);
        }

        /** Moves the time to the next task that is due, and runs it. */
        void runNext() {
            long[] next = null;
            for (long[] entry : due) if (next == null || entry[0] < next[0]) next = entry;
            if (next != null) advanceSeconds((next[0] - now) / 1e9);
        }

        void advanceSeconds(double seconds) {
            long until = now + (long) (seconds * 1e9);
            while (true) {
                long[] next = null;
                for (long[] entry : due) if (entry[0] <= until && (next == null || entry[0] < next[0])) next = entry;
                if (next == null) break;
                due.remove(next);
                now = next[0];
                tasks.get((int) next[1]).run();
            }
            now = until;
        }
    }

    /** Starts that the test ends: each start is a pending future, completed by the test. */
    static final class FakeStarter implements ShelfSupervisor.Starter {
        final List<CompletableFuture<ShelfServer>> starts = new ArrayList<>();
        final List<Long> startTimes = new ArrayList<>();
        final List<ShelfServer> stopped = new ArrayList<>();
        FakeClock clock;
        boolean dataDirIsThere;

        @Override
        public boolean dataDirIsThere() {
            return dataDirIsThere;
        }

        @Override
        public CompletableFuture<ShelfServer> start(long timeoutNanos) {
            CompletableFuture<ShelfServer> start = new CompletableFuture<>();
            starts.add(start);
            startTimes.add(clock.now);
            return start;
        }

        CompletableFuture<ShelfServer> last() {
            return starts.get(starts.size() - 1);
        }

        ShelfServer running(boolean errorState) {
            CompletableFuture<ShelfExit> exit = new CompletableFuture<>();
            ShelfServer[] self = new ShelfServer[1];
            self[0] = new ShelfServer("http://127.0.0.1:1/0123456789ABCDEF/", 1, "0123456789ABCDEF", errorState,
                    errorState ? "shelfd: cannot enter x" : null, exit, grace -> {
                        stopped.add(self[0]);
                        exit.complete(new ShelfExit(Reason.STOPPED, 1, "stopped"));
                    });
            last().complete(self[0]);
            return self[0];
        }

        void failToStart(Reason reason) {
            last().completeExceptionally(new ShelfStartException(new ShelfExit(reason, 1, "shelfd: no")));
        }
    }

    static final class Events implements ShelfSupervisor.Listener {
        final List<String> seen = new ArrayList<>();

        @Override
        public void onStarted(ShelfServer server) {
            seen.add("started");
        }

        @Override
        public void onEnded(ShelfExit exit, State next) {
            seen.add(exit.reason() + " -> " + next);
        }
    }

    private final FakeClock clock = new FakeClock();
    private final FakeStarter starter = new FakeStarter();
    private final Events events = new Events();
    private ShelfSupervisor supervisor;

    @BeforeEach
    void makeSupervisor() {
        starter.clock = clock;
        Shelfd shelfd = Shelfd.builder(new File("shelfd"), new File("books")).build();
        ShelfSupervisor.Builder builder = ShelfSupervisor.builder(shelfd, events)
                .backoff(1, 8, TimeUnit.SECONDS).stableAfter(60, TimeUnit.SECONDS).giveUpAfter(5);
        supervisor = new ShelfSupervisor(builder, starter, clock);
    }

    private static void end(ShelfServer server, Reason reason, int status) {
        server.ended().complete(new ShelfExit(reason, status, "why"));
    }

    private List<Double> secondsBetweenStarts() {
        List<Double> gaps = new ArrayList<>();
        for (int i = 1; i < starter.startTimes.size(); i++) {
            gaps.add((starter.startTimes.get(i) - starter.startTimes.get(i - 1)) / 1e9);
        }
        return gaps;
    }

    @Test
    void failuresInARowBackOffThenGiveUp() {
        supervisor.start();
        starter.running(false);
        clock.advanceSeconds(5);
        end(supervisor.server(), Reason.KILLED, 137);   // the first end of a streak: again at once
        assertEquals(State.STARTING, supervisor.state());
        starter.failToStart(Reason.FAILED);              // 1 s
        assertEquals(State.BACKING_OFF, supervisor.state());
        clock.advanceSeconds(0.999);
        assertEquals(2, starter.starts.size(), "not before the back-off is over");
        clock.advanceSeconds(0.001);
        assertEquals(3, starter.starts.size());
        starter.failToStart(Reason.DID_NOT_START_IN_TIME);   // 2 s
        clock.advanceSeconds(2);
        starter.running(false);
        clock.advanceSeconds(10);                        // not long enough to end the streak
        end(supervisor.server(), Reason.KILLED, 137);    // 4 s
        clock.advanceSeconds(4);
        starter.failToStart(Reason.FAILED);              // the fifth failure

        assertEquals(State.GAVE_UP, supervisor.state());
        assertEquals(Arrays.asList(5.0, 1.0, 2.0, 14.0), secondsBetweenStarts());
        assertEquals(Reason.FAILED, supervisor.lastExit().reason());
        assertEquals("shelfd: no", supervisor.lastExit().line());
        assertEquals(Arrays.asList("started", "KILLED -> STARTING", "FAILED -> BACKING_OFF",
                "DID_NOT_START_IN_TIME -> BACKING_OFF", "started", "KILLED -> BACKING_OFF", "FAILED -> GAVE_UP"),
                events.seen);
        clock.advanceSeconds(3600);
        assertEquals(5, starter.starts.size(), "no start after giving up");

        supervisor.cardIsBack();                         // a fresh chance
        assertEquals(State.STARTING, supervisor.state());
        assertEquals(6, starter.starts.size());
    }

    @Test
    void theBackOffStopsAtItsLongestWait() {
        Shelfd shelfd = Shelfd.builder(new File("shelfd"), new File("books")).build();
        supervisor = new ShelfSupervisor(ShelfSupervisor.builder(shelfd, events).backoff(1, 8, TimeUnit.SECONDS)
                .giveUpAfter(100), starter, clock);
        supervisor.start();
        for (int i = 0; i < 8; i++) {
            starter.failToStart(Reason.FAILED);
            clock.runNext();
        }
        assertEquals(Arrays.asList(0.0, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0), secondsBetweenStarts());
    }

    @Test
    void aCardChangeWaitsForTheCardAndNeverGivesUp() {
        supervisor.start();
        ShelfServer first = starter.running(false);
        clock.advanceSeconds(600);
        end(first, Reason.CARD_CHANGED, 0);
        assertEquals(State.WAITING_FOR_CARD, supervisor.state());
        assertNull(supervisor.server());
        clock.advanceSeconds(3600);
        assertEquals(1, starter.starts.size(), "no start until the app says the card is back");

        supervisor.cardIsBack();                         // after a long run: at once
        assertEquals(2, starter.starts.size());
        // A card that comes and goes: each start waits longer, none gives up.
        for (int i = 0; i < 8; i++) {
            end(starter.running(false), Reason.CARD_CHANGED, 0);
            supervisor.cardIsBack();
            clock.runNext();
        }
        assertEquals(State.STARTING, supervisor.state());
        assertEquals(Arrays.asList(4200.0, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0, 8.0), secondsBetweenStarts());
    }

    @Test
    void aChangedEntryOfAFolderThatIsStillThereStartsAgainWithoutTheApp() {
        starter.dataDirIsThere = true;
        supervisor.start();
        clock.advanceSeconds(600);
        end(starter.running(false), Reason.CARD_CHANGED, 0);
        assertEquals(State.STARTING, supervisor.state(), "after a long run: at once");
        // A folder that keeps changing (a sync): each start waits longer, none gives up.
        for (int i = 0; i < 8; i++) {
            end(starter.running(false), Reason.CARD_CHANGED, 0);
            assertEquals(State.BACKING_OFF, supervisor.state());
            clock.runNext();
        }
        assertEquals(Arrays.asList(600.0, 1.0, 2.0, 4.0, 8.0, 8.0, 8.0, 8.0, 8.0), secondsBetweenStarts());
        assertEquals("CARD_CHANGED -> STARTING", events.seen.get(1));
        assertEquals("CARD_CHANGED -> BACKING_OFF", events.seen.get(3));
    }

    @Test
    void aLongRunEndsTheStreak() {
        supervisor.start();
        for (int i = 0; i < 4; i++) {
            starter.failToStart(Reason.FAILED);
            clock.advanceSeconds(8);
        }
        starter.running(false);
        clock.advanceSeconds(60);
        end(supervisor.server(), Reason.KILLED, 137);
        assertEquals(State.STARTING, supervisor.state(), "four failures before a long run do not count");
    }

    @Test
    void cardIsBackReplacesAServerInTheErrorState() {
        supervisor.start();
        ShelfServer noCard = starter.running(true);
        supervisor.cardIsBack();
        assertEquals(Arrays.asList(noCard), starter.stopped);
        ShelfServer withCard = starter.running(false);
        assertSame(withCard, supervisor.server());
        assertEquals(Arrays.asList("started", "started"), events.seen, "the replaced server's end is not reported");

        supervisor.cardIsBack();                         // a good server is left alone
        assertEquals(2, starter.starts.size());
    }

    @Test
    void stopEndsEveryStartToCome() throws Exception {
        supervisor.start();
        starter.failToStart(Reason.FAILED);
        starter.failToStart(Reason.FAILED);
        assertEquals(State.BACKING_OFF, supervisor.state());
        assertNull(supervisor.stop(1, TimeUnit.SECONDS).get());
        clock.advanceSeconds(3600);
        assertEquals(2, starter.starts.size(), "the pending start was cancelled");

        supervisor.start();
        supervisor.stop(1, TimeUnit.SECONDS);            // while starting
        ShelfServer late = starter.running(false);
        assertEquals(Arrays.asList(late), starter.stopped, "a server that comes after the stop is stopped");
        assertEquals(State.STOPPED, supervisor.state());

        supervisor.start();
        ShelfServer running = starter.running(false);
        ShelfExit exit = supervisor.stop(1, TimeUnit.SECONDS).get();
        assertEquals(Reason.STOPPED, exit.reason());
        assertTrue(starter.stopped.contains(running));
        assertEquals(State.STOPPED, supervisor.state());
        assertEquals("started", events.seen.get(events.seen.size() - 1), "a stop is not reported as an end");
    }
}
