// Whether a client takes a gzip-coded answer, from its Accept-Encoding
// header (RFC 9110 section 12.5.3). Pure functions of the header's values.
#pragma once

namespace shelfd {

// The weights (in thousandths; -1: not listed) an Accept-Encoding field
// gives the codings that matter here. Several field lines form one list
// (RFC 9110 section 5.3), so each line read adds to the same weights.
struct coding_weights {
    bool seen = false;  // an Accept-Encoding line was there
    int gzip = -1;      // highest weight of "gzip" or "x-gzip"
    int any = -1;       // highest weight of "*"
};

// Adds the members of one Accept-Encoding value to weights.
void read_accept_encoding(const char* value, coding_weights& weights);
// True when an answer with "Content-Encoding: gzip" is acceptable to a
// client with these weights: always without an Accept-Encoding line;
// otherwise when "gzip" or "x-gzip" is listed with a weight above 0, or,
// when neither is listed, "*" is listed with a weight above 0. A listed
// coding with a malformed weight counts as not listed; names are compared
// without regard to case; an empty value accepts no coding at all.
bool weights_take_gzip(const coding_weights& weights);

}  // namespace shelfd
