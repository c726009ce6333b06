// DOC: a document written inline in a test, in the builder's stream form:
// DOC("a" << 1 << "key" << DOC("b" << -1)). For tests only.
#pragma once

#include "telvo/bson/bsonobjbuilder.h"

#define DOC(fields)                      \
    ([&] {                               \
        ::telvo::BSONObjBuilder builder; \
        builder << fields;               \
        return builder.obj();            \
    }())
