#include "response/conditional.h"

#include <cstring>

#include "core/calendar.h"
#include "core/hex.h"
#include "core/text_chars.h"

namespace shelfd {

// Nanoseconds per second, for the modification time in the entity tag.
constexpr int64_t nanoseconds_per_second = 1000000000;
// A two-digit year lies at most this many years after the current one
// (RFC 9110 section 5.6.7).
constexpr int64_t two_digit_year_horizon = 50;

void format_etag(const struct stat& target, char* out) {
    // Unsigned arithmetic: a time before 1970 still gives a distinct tag
    // instead of undefined behaviour.
    uint64_t mtime = static_cast<uint64_t>(target.st_mtim.tv_sec) * static_cast<uint64_t>(nanoseconds_per_second) +
                     static_cast<uint64_t>(target.st_mtim.tv_nsec);
    char* p = out;
    *p++ = '"';
    p = put_hex_lower(static_cast<uint64_t>(target.st_ino), p);
    *p++ = '-';
    p = put_hex_lower(static_cast<uint64_t>(target.st_size), p);
    *p++ = '-';
    p = put_hex_lower(mtime, p);
    *p++ = '"';
    *p = '\0';
}

void format_entry_etag(const struct stat& target, int64_t header_offset, char* out) {
    format_etag(target, out);
    char* p = out + strlen(out) - 1;  // over the closing quote
    *p++ = '-';
    p = put_hex_lower(static_cast<uint64_t>(header_offset), p);
    *p++ = '"';
    *p = '\0';
}

bool etag_list_matches(const char* list, const char* etag) {
    size_t etag_length = strlen(etag);
    const char* p = list;
    for (;;) {
        while (is_blank(*p) || *p == ',') p++;
        if (*p == '\0') return false;
        if (*p == '*') return true;
        if (p[0] == 'W' && p[1] == '/') p += 2;  // weak comparison: the flag does not count
        if (*p != '"') return false;
        const char* close = strchr(p + 1, '"');
        if (close == nullptr) return false;
        size_t length = static_cast<size_t>(close - p) + 1;
        if (length == etag_length && memcmp(p, etag, length) == 0) return true;
        p = close + 1;
    }
}

// ---- HTTP dates -----------------------------------------------------------

static const char* const long_days[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

// The pieces of a date as read, before they are checked and combined.
struct date_parts {
    int64_t year = 0;
    int month = 0;  // 1-12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

static int days_in_month(int64_t year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Takes the word at *p if it is one of names (compared exactly); returns
// its index and moves *p past it, else -1.
static int take_name(const char** p, const char* const* names, int count) {
    for (int i = 0; i < count; i++) {
        size_t n = strlen(names[i]);
        if (strncmp(*p, names[i], n) == 0) {
            *p += n;
            return i;
        }
    }
    return -1;
}

static bool take_text(const char** p, const char* text) {
    size_t n = strlen(text);
    if (strncmp(*p, text, n) != 0) return false;
    *p += n;
    return true;
}

// Takes exactly `digits` decimal digits.
static bool take_number(const char** p, int digits, int64_t* out) {
    int64_t value = 0;
    for (int i = 0; i < digits; i++) {
        char c = (*p)[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *p += digits;
    *out = value;
    return true;
}

static bool take_month(const char** p, date_parts& parts) {
    int month = take_name(p, month_names, 12);
    parts.month = month + 1;
    return month >= 0;
}

// "HH:MM:SS"
static bool take_time(const char** p, date_parts& parts) {
    int64_t hour, minute, second;
    if (!take_number(p, 2, &hour) || !take_text(p, ":") || !take_number(p, 2, &minute) || !take_text(p, ":") ||
        !take_number(p, 2, &second))
        return false;
    parts.hour = static_cast<int>(hour);
    parts.minute = static_cast<int>(minute);
    parts.second = static_cast<int>(second);
    return true;
}

// "06 Nov 1994 08:49:37 GMT", after "Sun, "
static bool take_imf_rest(const char** p, date_parts& parts) {
    int64_t day;
    if (!take_number(p, 2, &day) || !take_text(p, " ") || !take_month(p, parts) || !take_text(p, " ") ||
        !take_number(p, 4, &parts.year) || !take_text(p, " ") || !take_time(p, parts) || !take_text(p, " GMT"))
        return false;
    parts.day = static_cast<int>(day);
    return true;
}

// "06-Nov-94 08:49:37 GMT", after "Sunday, "
static bool take_rfc850_rest(const char** p, date_parts& parts, time_t now) {
    int64_t day, two_digits;
    if (!take_number(p, 2, &day) || !take_text(p, "-") || !take_month(p, parts) || !take_text(p, "-") ||
        !take_number(p, 2, &two_digits) || !take_text(p, " ") || !take_time(p, parts) || !take_text(p, " GMT"))
        return false;
    parts.day = static_cast<int>(day);
    // The civil year of now, from its day count: 365.2425 days a year on
    // average, corrected by one where the estimate crosses a new year.
    int64_t now_days = static_cast<int64_t>(now) / seconds_per_day;
    int64_t this_year = 1970 + now_days * 400 / 146097;
    if (days_from_civil(this_year, 1, 1) > now_days) this_year--;
    int64_t year = this_year - this_year % 100 + two_digits;
    if (year > this_year + two_digit_year_horizon) year -= 100;
    if (year <= this_year - (100 - two_digit_year_horizon)) year += 100;
    parts.year = year;
    return true;
}

// "Nov  6 08:49:37 1994", after "Sun "
static bool take_asctime_rest(const char** p, date_parts& parts) {
    int64_t day;
    if (!take_month(p, parts) || !take_text(p, " ")) return false;
    if (**p == ' ') {
        ++*p;
        if (!take_number(p, 1, &day)) return false;
    } else if (!take_number(p, 2, &day)) {
        return false;
    }
    parts.day = static_cast<int>(day);
    return take_text(p, " ") && take_time(p, parts) && take_text(p, " ") && take_number(p, 4, &parts.year);
}

bool parse_http_date(const char* text, time_t now, int64_t* out) {
    const char* p = text;
    date_parts parts;
    bool read;
    if (take_name(&p, long_days, 7) >= 0) {
        read = take_text(&p, ", ") && take_rfc850_rest(&p, parts, now);
    } else if (take_name(&p, day_names, 7) >= 0) {
        if (take_text(&p, ", "))
            read = take_imf_rest(&p, parts);
        else
            read = take_text(&p, " ") && take_asctime_rest(&p, parts);
    } else {
        read = false;
    }
    if (!read) return false;
    while (is_blank(*p)) p++;
    if (*p != '\0') return false;
    // 60 seconds: a leap second, which counts as the next minute's first.
    if (parts.day < 1 || parts.day > days_in_month(parts.year, parts.month) || parts.hour > 23 ||
        parts.minute > 59 || parts.second > 60)
        return false;
    int64_t days = days_from_civil(parts.year, parts.month, parts.day);
    *out = days * seconds_per_day + parts.hour * 3600 + parts.minute * 60 + parts.second;
    return true;
}

// ---- Preconditions --------------------------------------------------------

static bool is_get_or_head(http_method method) {
    return method == http_method::get || method == http_method::head;
}

time_t shown_last_modified(time_t mtime, time_t now) {
    return mtime > now ? now : mtime;
}

precondition check_preconditions(const request_record& request, const char* etag, time_t last_modified,
                                 time_t now) {
    if (!is_get_or_head(request.method)) return precondition::serve;
    // A present If-None-Match decides alone; If-Modified-Since is then not
    // looked at (RFC 9110 section 13.1.3).
    if (request.if_none_match != nullptr)
        return etag_list_matches(request.if_none_match, etag) ? precondition::not_modified : precondition::serve;
    int64_t since;
    if (request.if_modified_since != nullptr && parse_http_date(request.if_modified_since, now, &since) &&
        since <= static_cast<int64_t>(now) && static_cast<int64_t>(last_modified) <= since)
        return precondition::not_modified;
    return precondition::serve;
}

bool if_range_holds(const char* if_range, const char* etag, time_t last_modified, time_t now) {
    if (if_range[0] == '"') {
        // Strong comparison; blanks after the tag are the end of the line.
        size_t length = strlen(etag);
        if (strncmp(if_range, etag, length) != 0) return false;
        for (const char* p = if_range + length; *p != '\0'; p++)
            if (!is_blank(*p)) return false;
        return true;
    }
    if (if_range[0] == 'W' && if_range[1] == '/') return false;
    int64_t date;
    return parse_http_date(if_range, now, &date) && date == static_cast<int64_t>(last_modified) &&
           last_modified < now;
}

}  // namespace shelfd
