// How a connection child sees the end of its server: every child holds the
// read end of a pipe whose write end only the server holds. The pipe stays
// empty while the server runs. When the card changes the server writes one
// byte before it exits: children finish the answer they are sending and
// take no further request. When the server ends any other way (a signal,
// killed, a crash) the pipe reaches its end with nothing in it: children
// stop at once, whatever they wait for.
#pragma once

#include <poll.h>

namespace shelfd {

enum class server_state {
    running,    // nothing on the pipe
    card_gone,  // the server ended after a change of the card
    stopped,    // the server was stopped or died
};

// What a wait's poll result (revents) of the pipe's read end says.
constexpr server_state server_state_from(short revents) {
    if ((revents & POLLIN) != 0) return server_state::card_gone;
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return server_state::stopped;
    return server_state::running;
}

}  // namespace shelfd
