// The S2 geometry headers the geo code uses, included through this one file.
// Abseil's B-tree (which S2's builder reaches) has a member function named
// verify, which the assertion macro of the same name would rewrite: the macro
// is set aside while these headers are read, wherever this file is included.
//
// The S2 library and its abseil containers are built without sanitizers.
// Under a sanitizer abseil's headers would give the B-tree nodes a
// generation count that the library's own code does not have, so the code
// compiled here and the library's would disagree on their layout; abseil's
// sanitizer switches are turned off before its containers are read, keeping
// one layout in every build.

#pragma once

#pragma push_macro("verify")
#undef verify

#include <absl/base/config.h>
#undef ABSL_HAVE_ADDRESS_SANITIZER
#undef ABSL_HAVE_MEMORY_SANITIZER

#include <s2/s1angle.h>
#include <s2/s2builder.h>
#include <s2/s2builderutil_s2polygon_layer.h>
#include <s2/s2cap.h>
#include <s2/s2cell.h>
#include <s2/s2cell_id.h>
#include <s2/s2debug.h>
#include <s2/s2error.h>
#include <s2/s2latlng.h>
#include <s2/s2latlng_rect.h>
#include <s2/s2loop.h>
#include <s2/s2metrics.h>
#include <s2/s2point.h>
#include <s2/s2polygon.h>
#include <s2/s2polyline.h>
#include <s2/s2region_coverer.h>
#include <s2/s2region_intersection.h>
#include <s2/s2region_union.h>

#pragma pop_macro("verify")
