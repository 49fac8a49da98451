// Cleaning of a request name (the path after its leading "/"), in place.
#pragma once

namespace shelfd {

// Applies, in this order and each until it no longer applies:
// 1. runs of "/" become one "/";
// 2. leading "./" pairs are removed;
// 3. each "/./" becomes "/";
// 4. a leading "../" is removed, else the first "/../" goes together with
//    the segment before it (repeated);
// 5. while longer than 3 and ending in "/..", the name is cut at the last
//    "/" before that "/.." (when there is one).
// Each rule runs in one pass; the result is that of applying it step by
// step to the first occurrence each time.
void clean_path(char* name);

// True when a cleaned name would leave the data directory: it begins with
// "/", is "..", or begins with "../".
bool is_illegal_name(const char* name);

// True when the name, read one component at a time from the data directory,
// climbs above it at some point: "..", "../x", "./..", "a/../..". The name
// after the access prefix is a cut of a cleaned name, not cleaned again, and
// may begin with "./": is_illegal_name alone would let "./.." through.
bool climbs_above_start(const char* name);

}  // namespace shelfd
