// What the readers of the request records share: checks of one field each, every failure a
// BadRequest that names the field by its path ("options.schedule.time").
#pragma once

#include <initializer_list>
#include <string>

#include "records/records.hpp"

namespace kestro::service::fields {

[[noreturn]] void fail(const std::string& message);

// `value` when it is an object, else BadRequest "<where> must be a JSON object".
const ojson& object_at(const ojson& value, const std::string& where);

// Each copies in[key] to out[key] when present and of the right kind, and fails otherwise;
// an absent key is left absent.
void copy_text(const ojson& in, ojson& out, const char* key, const std::string& where);
void copy_bool(const ojson& in, ojson& out, const char* key, const std::string& where);
void copy_choice(const ojson& in, ojson& out, const char* key, const std::string& where,
                 std::initializer_list<const char*> choices);

// The keys of `checked` in the order they came in `in`: each option stands where the
// page first set it, and a schedule entry is handed back as it was received.
ojson in_received_order(const ojson& in, const ojson& checked);

bool valid_date(const std::string& s);  // YYYY-MM-DD, a day the calendar has
bool valid_time(const std::string& s);  // HH:MM, 24-hour clock

}  // namespace kestro::service::fields
