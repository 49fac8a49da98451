#include "response/catalog_answer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "catalog/catalog_feed.h"
#include "core/settings.h"
#include "platform/unique_fd.h"
#include "platform/platform.h"
#include "response/conditional.h"
#include "response/error_page.h"
#include "response/file_answer.h"
#include "response/header.h"

namespace shelfd {

// "http://ADDRESS:PORT/PREFIX/" from the address the connection came in on:
// the links of a feed lead back to the same server whichever address
// reached it.
static std::string base_url(int fd, const server_config& config) {
    struct sockaddr_storage local = {};
    socklen_t length = sizeof local;
    char host[INET6_ADDRSTRLEN + 2] = "127.0.0.1";
    unsigned port = config.listen_port;
    if (platform::socket_name(fd, reinterpret_cast<struct sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(&local);
            inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
            port = ntohs(in4->sin_port);
        } else if (local.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&local);
            host[0] = '[';
            inet_ntop(AF_INET6, &in6->sin6_addr, host + 1, sizeof host - 2);
            strcat(host, "]");
            port = ntohs(in6->sin6_port);
        }
    }
    char text[INET6_ADDRSTRLEN + 64];
    snprintf(text, sizeof text, "http://%s:%u/%s/", host, port, config.access_prefix);
    return text;
}

void answer_catalog(const request_record& request, const route_decision& decision, const server_config& config,
                    int socket_fd, answer_record& answer) {
    catalog_query query = parse_catalog_query(request.query);
    const char* name = decision.name;
    bool at_top = name[0] == '\0' || strcmp(name, "./") == 0;
    feed_page page;
    page.base = base_url(socket_fd, config);
    if (!at_top) page.folder = name;
    // "opds" leaves the format to Accept, so its answers vary with it.
    bool negotiated = query.ask == catalog_ask::feed && !query.json;
    page.format = query.json || (negotiated && accept_prefers_opds_json(request.accept)) ? feed_format::json
                                                                                      : feed_format::atom;
    unique_fd folder(platform::open_below(config.data_dir_fd, at_top ? "." : name));
    catalog_listing listing;
    if (folder.valid()) prepare_catalog(folder.get(), at_top, query, page, listing);
    if (!listing.found) {
        answer_error(request, decision, config, answer, {404, "", "File not found."});
        return;
    }
    response_head head;
    head.revalidate = true;
    head.etag = listing.etag.c_str();
    head.vary = negotiated ? "Accept" : "";
    bool conditional = request.method == http_method::get || request.method == http_method::head;
    if (conditional && request.if_none_match != nullptr && etag_list_matches(request.if_none_match, head.etag)) {
        head.status = 304;
        start_response(answer, head);
        return;
    }
    std::string body;
    head.type = render_catalog(folder.get(), query, listing, body);
    head.content_length = static_cast<int64_t>(body.size());
    start_response(answer, head);
    if (request.method == http_method::head) return;
    answer_append(answer, body.data(), static_cast<uint32_t>(body.size()));
}

// The entry name of the page asked for: the decision's trailing path points
// into it until the answer is sent.
static std::string page_entry_name;

void answer_comic_page(const request_record& request, route_decision& decision, const server_config& config,
                       answer_record& answer) {
    catalog_query query = parse_catalog_query(request.query);
    const struct stat& status = decision.file.status;
    if (!comic_page_entry(decision.file.fd.get(), static_cast<int64_t>(status.st_size), query.page_number,
                          page_entry_name)) {
        answer_error(request, decision, config, answer, {404, "", "File not found."});
        return;
    }
    // The page is the archive entry of that name, answered as such.
    decision.trailing_path = page_entry_name.data();
    answer_file(request, decision, config, answer);
}

}  // namespace shelfd
