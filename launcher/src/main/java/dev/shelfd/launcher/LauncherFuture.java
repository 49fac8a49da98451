package dev.shelfd.launcher;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.Executor;
import java.util.function.BiConsumer;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.function.Function;

/**
 * The futures the launcher hands out. Each is a copy of an internal one, so
 * that whatever the app does with it (cancel it, complete it) changes nothing
 * inside. Every dependent stage runs on a launcher thread, never on the
 * caller's, even when the future is already complete when the stage is added:
 * a plain CompletableFuture runs such a stage at once on the thread that adds
 * it, which in an app is often the main thread. Stages of stages keep this.
 */
class LauncherFuture<T> extends CompletableFuture<T> {

    /** A copy of source, completed on the thread that completes source. */
    static <T> LauncherFuture<T> copyOf(CompletableFuture<T> source) {
        LauncherFuture<T> copy = new LauncherFuture<>();
        source.whenComplete((value, failure) -> {
            if (failure != null) {
                copy.completeExceptionally(failure);
            } else {
                copy.complete(value);
            }
        });
        return copy;
    }

    /** A stage of the launcher's own, run on the thread that completes this future (a plain whenComplete). */
    void whenCompleteInPlace(BiConsumer<? super T, ? super Throwable> action) {
        super.whenComplete(action);
    }

    private static <U> LauncherFuture<U> kept(CompletableFuture<U> stage) {
        return stage instanceof LauncherFuture ? (LauncherFuture<U>) stage : copyOf(stage);
    }

    private static Executor exec() {
        return Threads.CALLBACKS;
    }

    // Java 9 and later make their dependent stages with this, and run the
    // stages without an executor on this: both stay launcher stages.

    /**
     * @param <U> the type of the new stage
     * @return a new incomplete launcher future
     */
    public <U> CompletableFuture<U> newIncompleteFuture() {
        return new LauncherFuture<U>();
    }

    /** @return the launcher's callback threads */
    public Executor defaultExecutor() {
        return exec();
    }

    @Override
    public <U> CompletableFuture<U> thenApply(Function<? super T, ? extends U> fn) {
        return kept(super.thenApplyAsync(fn, exec()));
    }

    @Override
    public <U> CompletableFuture<U> thenApplyAsync(Function<? super T, ? extends U> fn) {
        return kept(super.thenApplyAsync(fn, exec()));
    }

    @Override
    public CompletableFuture<Void> thenAccept(Consumer<? super T> action) {
        return kept(super.thenAcceptAsync(action, exec()));
    }

    @Override
    public CompletableFuture<Void> thenAcceptAsync(Consumer<? super T> action) {
        return kept(super.thenAcceptAsync(action, exec()));
    }

    @Override
    public CompletableFuture<Void> thenRun(Runnable action) {
        return kept(super.thenRunAsync(action, exec()));
    }

    @Override
    public CompletableFuture<Void> thenRunAsync(Runnable action) {
        return kept(super.thenRunAsync(action, exec()));
    }

    @Override
    public <U, V> CompletableFuture<V> thenCombine(CompletionStage<? extends U> other,
            BiFunction<? super T, ? super U, ? extends V> fn) {
        return kept(super.thenCombineAsync(other, fn, exec()));
    }

    @Override
    public <U, V> CompletableFuture<V> thenCombineAsync(CompletionStage<? extends U> other,
            BiFunction<? super T, ? super U, ? extends V> fn) {
        return kept(super.thenCombineAsync(other, fn, exec()));
    }

    @Override
    public <U> CompletableFuture<Void> thenAcceptBoth(CompletionStage<? extends U> other,
            BiConsumer<? super T, ? super U> action) {
        return kept(super.thenAcceptBothAsync(other, action, exec()));
    }

    @Override
    public <U> CompletableFuture<Void> thenAcceptBothAsync(CompletionStage<? extends U> other,
            BiConsumer<? super T, ? super U> action) {
        return kept(super.thenAcceptBothAsync(other, action, exec()));
    }

    @Override
    public CompletableFuture<Void> runAfterBoth(CompletionStage<?> other, Runnable action) {
        return kept(super.runAfterBothAsync(other, action, exec()));
    }

    @Override
    public CompletableFuture<Void> runAfterBothAsync(CompletionStage<?> other, Runnable action) {
        return kept(super.runAfterBothAsync(other, action, exec()));
    }

    @Override
    public <U> CompletableFuture<U> applyToEither(CompletionStage<? extends T> other, Function<? super T, U> fn) {
        return kept(super.applyToEitherAsync(other, fn, exec()));
    }

    @Override
    public <U> CompletableFuture<U> applyToEitherAsync(CompletionStage<? extends T> other,
            Function<? super T, U> fn) {
        return kept(super.applyToEitherAsync(other, fn, exec()));
    }

    @Override
    public CompletableFuture<Void> acceptEither(CompletionStage<? extends T> other, Consumer<? super T> action) {
        return kept(super.acceptEitherAsync(other, action, exec()));
    }

    @Override
    public CompletableFuture<Void> acceptEitherAsync(CompletionStage<? extends T> other,
            Consumer<? super T> action) {
        return kept(super.acceptEitherAsync(other, action, exec()));
    }

    @Override
    public CompletableFuture<Void> runAfterEither(CompletionStage<?> other, Runnable action) {
        return kept(super.runAfterEitherAsync(other, action, exec()));
    }

    @Override
    public CompletableFuture<Void> runAfterEitherAsync(CompletionStage<?> other, Runnable action) {
        return kept(super.runAfterEitherAsync(other, action, exec()));
    }

    @Override
    public <U> CompletableFuture<U> thenCompose(Function<? super T, ? extends CompletionStage<U>> fn) {
        return kept(super.thenComposeAsync(fn, exec()));
    }

    @Override
    public <U> CompletableFuture<U> thenComposeAsync(Function<? super T, ? extends CompletionStage<U>> fn) {
        return kept(super.thenComposeAsync(fn, exec()));
    }

    @Override
    public CompletableFuture<T> whenComplete(BiConsumer<? super T, ? super Throwable> action) {
        return kept(super.whenCompleteAsync(action, exec()));
    }

    @Override
    public CompletableFuture<T> whenCompleteAsync(BiConsumer<? super T, ? super Throwable> action) {
        return kept(super.whenCompleteAsync(action, exec()));
    }

    @Override
    public <U> CompletableFuture<U> handle(BiFunction<? super T, Throwable, ? extends U> fn) {
        return kept(super.handleAsync(fn, exec()));
    }

    @Override
    public <U> CompletableFuture<U> handleAsync(BiFunction<? super T, Throwable, ? extends U> fn) {
        return kept(super.handleAsync(fn, exec()));
    }

    @Override
    public CompletableFuture<T> exceptionally(Function<Throwable, ? extends T> fn) {
        // Java 8 has no asynchronous form: the same through handleAsync.
        return kept(super.handleAsync((value, failure) -> failure == null ? value : fn.apply(failure), exec()));
    }
}
