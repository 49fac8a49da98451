#include "content/accept_encoding.h"

#include <cstddef>

#include "core/text_chars.h"

namespace shelfd {

namespace {

// The weight of a qvalue written in n bytes at text, in thousandths
// (RFC 9110 section 12.4.2: "0" or "1", then at most three decimals, none
// above 0 after a "1"), or -1 when the text is not one.
int parse_qvalue(const char* text, size_t n) {
    if (n == 0 || (text[0] != '0' && text[0] != '1')) return -1;
    int whole = text[0] - '0';
    if (n == 1) return whole * 1000;
    if (text[1] != '.' || n > 5) return -1;
    int thousandths = 0, scale = 100;
    for (size_t i = 2; i < n; i++, scale /= 10) {
        if (text[i] < '0' || text[i] > '9') return -1;
        thousandths += (text[i] - '0') * scale;
    }
    if (whole == 1 && thousandths != 0) return -1;
    return whole * 1000 + thousandths;
}

// The weight of one list member [text, end): 1000 without a "q" parameter,
// -1 when a "q" parameter is malformed. Other parameters are passed over.
int member_weight(const char* text, const char* end) {
    int weight = 1000;
    const char* at = text;
    while (at < end && *at != ';') at++;
    while (at < end) {
        at++;  // the ';'
        while (at < end && is_blank(*at)) at++;
        const char* name = at;
        while (at < end && *at != '=' && *at != ';' && !is_blank(*at)) at++;
        size_t name_length = static_cast<size_t>(at - name);
        while (at < end && is_blank(*at)) at++;
        if (at == end || *at != '=') {
            if (name_length == 1 && (*name == 'q' || *name == 'Q')) return -1;
            while (at < end && *at != ';') at++;
            continue;
        }
        at++;  // the '='
        while (at < end && is_blank(*at)) at++;
        const char* value = at;
        while (at < end && *at != ';' && !is_blank(*at)) at++;
        const char* value_end = at;
        while (at < end && is_blank(*at)) at++;
        if (name_length == 1 && (*name == 'q' || *name == 'Q')) {
            if (at < end && *at != ';') return -1;
            weight = parse_qvalue(value, static_cast<size_t>(value_end - value));
            if (weight < 0) return -1;
        }
        while (at < end && *at != ';') at++;
    }
    return weight;
}

bool coding_is(const char* coding, size_t n, const char* name) {
    size_t i = 0;
    for (; i < n && name[i] != '\0'; i++)
        if ((coding[i] | 0x20) != name[i]) return false;
    return i == n && name[i] == '\0';
}

}  // namespace

void read_accept_encoding(const char* value, coding_weights& weights) {
    weights.seen = true;
    const char* at = value;
    while (*at != '\0') {
        while (*at == ',' || is_blank(*at)) at++;
        const char* member = at;
        while (*at != '\0' && *at != ',') at++;
        if (member == at) continue;
        const char* coding_end = member;
        while (coding_end < at && *coding_end != ';' && !is_blank(*coding_end)) coding_end++;
        size_t coding_length = static_cast<size_t>(coding_end - member);
        int weight = member_weight(member, at);
        if (weight < 0) continue;
        if (coding_is(member, coding_length, "gzip") || coding_is(member, coding_length, "x-gzip")) {
            if (weight > weights.gzip) weights.gzip = weight;
        } else if (coding_length == 1 && *member == '*') {
            if (weight > weights.any) weights.any = weight;
        }
    }
}

bool weights_take_gzip(const coding_weights& weights) {
    if (!weights.seen) return true;
    if (weights.gzip >= 0) return weights.gzip > 0;
    return weights.any > 0;
}

}  // namespace shelfd
