// The name of each outcome of the XML reader, as the unit tests and the
// differential probe print and compare them.
#pragma once

#include "content/xml_reader.h"

namespace shelfd::test {

inline const char* xml_status_name(xml_status s) {
    switch (s) {
    case xml_status::ok: return "ok";
    case xml_status::not_well_formed: return "not_well_formed";
    case xml_status::doctype: return "doctype";
    case xml_status::encoding: return "encoding";
    case xml_status::too_large: return "too_large";
    case xml_status::too_deep: return "too_deep";
    case xml_status::too_many_attributes: return "too_many_attributes";
    }
    return "?";
}

}  // namespace shelfd::test
