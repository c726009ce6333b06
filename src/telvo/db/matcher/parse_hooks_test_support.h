// Test support: ScopedParseHooks puts the given parsers (null for an empty
// slot) into the matcher's three hook slots and puts back what was there
// when it goes out of scope. Test code only; one thread.
#pragma once

#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

class ScopedParseHooks {
public:
    ScopedParseHooks(GeoParseHook geo, TextParseHook text, WhereParseHook where)
        : _geo(geoParseHook.set(geo)), _text(textParseHook.set(text)), _where(whereParseHook.set(where)) {}
    ~ScopedParseHooks() {
        geoParseHook.set(_geo);
        textParseHook.set(_text);
        whereParseHook.set(_where);
    }
    ScopedParseHooks(const ScopedParseHooks&) = delete;
    ScopedParseHooks& operator=(const ScopedParseHooks&) = delete;

private:
    GeoParseHook _geo;
    TextParseHook _text;
    WhereParseHook _where;
};

}  // namespace telvo
