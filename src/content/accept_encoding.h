// Whether a client takes a gzip-coded answer, from its Accept-Encoding
// header (RFC 9110 section 12.5.3). A pure function of the header's value.
#pragma once

namespace shelfd {

// True when an answer with "Content-Encoding: gzip" is acceptable to a
// client whose Accept-Encoding value is value (null: the client sent no
// such header, and then any coding is acceptable). Otherwise gzip is
// acceptable when "gzip" or "x-gzip" is listed with a weight above 0, or,
// when neither is listed, "*" is listed with a weight above 0. A listed
// coding with a malformed weight counts as not listed; names are compared
// without regard to case; an empty value accepts no coding at all.
bool gzip_acceptable(const char* value);

}  // namespace shelfd
