// Growable text buffers and the out-of-memory exit that every floor uses.
#pragma once

#include <cstdint>

#include "core/limits.h"

namespace shelfd {

// Growable byte buffer, always NUL-terminated after an append.
// capacity 0 means no block: the next append starts a fresh one.
struct text_buffer {
    char* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    // data is a block lent by whoever set the buffer up (buffer_lend): it is
    // never freed here, and growing past it moves the bytes into a block of
    // the buffer's own.
    bool lent = false;
};

// Starts the empty buffer on block, capacity bytes (at least 1), which its
// owner lends for as long as the buffer is used: a short text then needs no
// allocation at all.
void buffer_lend(text_buffer& buffer, char* block, uint32_t capacity);
// Makes room for count more bytes and their NUL (growing the block as
// buffer_append does) and returns where they go; buffer_commit adds the
// bytes written there.
char* buffer_reserve(text_buffer& buffer, uint32_t count);
// Adds count bytes written at what buffer_reserve returned, and the NUL.
void buffer_commit(text_buffer& buffer, uint32_t count);
// Bytes that fit after the text, its NUL left room, without growing.
uint32_t buffer_room(const text_buffer& buffer);

// Appends count bytes to buffer and NUL-terminates it. Grows the block to
// length + count + buffer_slack when the bytes and the NUL would not fit.
// Ends the process with the out-of-memory line if the block cannot be had or
// its size would not fit in 32 bits.
void buffer_append(text_buffer& buffer, const void* bytes, uint32_t count);
// Appends the NUL-terminated text (without its NUL), as buffer_append does.
void buffer_append_text(text_buffer& buffer, const char* text);
// Empties the buffer and keeps its block for the next appends.
void buffer_clear(text_buffer& buffer);
// Releases the block; the buffer is empty and without a block afterwards.
void buffer_free(text_buffer& buffer);

// Writes "shelfd: out of memory" to stderr and exits with status 1. Defined
// in the platform layer (platform.cpp), which makes the two calls: the
// ground layer makes none.
[[noreturn]] void out_of_memory();

}  // namespace shelfd
