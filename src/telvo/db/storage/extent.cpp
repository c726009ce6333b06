#include "telvo/db/storage/extent.h"

#include <algorithm>
#include <ostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"

namespace telvo {

namespace {

// Free blocks of index extents this large start on a page boundary, so
// that their buckets are page aligned.
constexpr int kAlignFreeBlockFrom = 32 * 1024;
constexpr int kPageAlignment = 4096;
constexpr int kSmallRecordLimit = 1000;
constexpr long long kSmallRecordFactor = 64;
constexpr long long kLargeRecordFactor = 16;
constexpr int kQuadrupleBelow = 4000000;

}  // namespace

int Extent::maxSize() {
    return DataFile::maxSize() - DataFileHeader::HeaderSize - DataFileHeader::TailReserve;
}

DiskLoc Extent::initFreeBlock(StringData nsname, bool capped) {
    DiskLoc emptyLoc = myLoc;
    emptyLoc.inc(HeaderSize);
    int delRecLength = length - HeaderSize;
    if (delRecLength >= kAlignFreeBlockFrom && nsname.find('$') != StringData::npos && !capped) {
        const int ofs = emptyLoc.getOfs();
        const int newOfs = (ofs + kPageAlignment - 1) & ~(kPageAlignment - 1);
        delRecLength -= newOfs - ofs;
        emptyLoc.inc(newOfs - ofs);
    }
    DeletedRecord* empty = getDur().writing(reinterpret_cast<DeletedRecord*>(getRecord(emptyLoc)));
    empty->lengthWithHeaders() = delRecLength;
    empty->extentOfs() = myLoc.getOfs();
    empty->nextDeleted().Null();
    return emptyLoc;
}

DiskLoc Extent::init(StringData nsname, int _length, int fileNo, int offset, bool capped) {
    magic = extentSignature;
    myLoc.set(fileNo, offset);
    xnext.Null();
    xprev.Null();
    nsDiagnostic = nsname;
    length = _length;
    firstRecord.Null();
    lastRecord.Null();
    return initFreeBlock(nsname, capped);
}

DiskLoc Extent::reuse(StringData nsname, bool capped) {
    return getDur().writing(this)->_reuse(nsname, capped);
}

DiskLoc Extent::_reuse(StringData nsname, bool capped) {
    LOG(3) << "_reuse extent was:" << nsDiagnostic.toString() << " now:" << nsname;
    if (!isOk())
        massertFailed(10360,
                      "bad extent signature " + integerToHex(magic) + " for namespace '" +
                          nsDiagnostic.toString() + "' found in Extent::_reuse");
    nsDiagnostic = nsname;
    xnext.Null();
    xprev.Null();
    firstRecord.Null();
    lastRecord.Null();
    return initFreeBlock(nsname, capped);
}

Record* Extent::getRecord(const DiskLoc& dl) {
    verify(!dl.isNull());
    verify(dl.sameFile(myLoc));
    const int x = dl.getOfs() - myLoc.getOfs();
    verify(x > 0);
    return reinterpret_cast<Record*>(reinterpret_cast<char*>(this) + x);
}

bool Extent::validates(const DiskLoc& diskLoc, BSONArrayBuilder* errors) const {
    bool ok = true;
    const auto fail = [&](const std::string& text) {
        ok = false;
        if (errors)
            errors->append(text);
    };
    if (!isOk())
        fail("bad extent signature " + integerToHex(magic) + " in extent " + diskLoc.toString());
    if (myLoc != diskLoc)
        fail("extent " + diskLoc.toString() + " self-pointer is " + myLoc.toString());
    if (firstRecord.isNull() != lastRecord.isNull()) {
        if (firstRecord.isNull())
            fail("in extent " + diskLoc.toString() + ", firstRecord is null but lastRecord is " +
                 lastRecord.toString());
        else
            fail("in extent " + diskLoc.toString() + ", firstRecord is " + firstRecord.toString() +
                 " but lastRecord is null");
    }
    if (length < MinSize)
        fail("length of extent " + diskLoc.toString() + " is " + std::to_string(length) +
             ", which is less than minimum length of " + std::to_string(MinSize));
    return ok;
}

BSONObj Extent::dump() const {
    BSONObjBuilder b;
    b.append("loc", myLoc.toString());
    b.append("xnext", xnext.toString());
    b.append("xprev", xprev.toString());
    b.append("nsdiag", nsDiagnostic.toString());
    b.append("size", length);
    b.append("firstRecord", firstRecord.toString());
    b.append("lastRecord", lastRecord.toString());
    return b.obj();
}

void Extent::dump(std::ostream& stream) const {
    stream << "    loc:" << myLoc.toString() << " xnext:" << xnext.toString() << " xprev:" << xprev.toString()
           << '\n';
    stream << "    nsdiag:" << nsDiagnostic.toString() << '\n';
    stream << "    size:" << length << " firstRecord:" << firstRecord.toString()
           << " lastRecord:" << lastRecord.toString() << '\n';
}

void Extent::clearLinks() {
    xnext.Null();
    xprev.Null();
    firstRecord.Null();
    lastRecord.Null();
}

int Extent::initialSize(int len) {
    if (!(len <= maxSize()))
        verifyFailed("len <= maxSize()", TELVO_SOURCE_FILE, __LINE__);
    const long long sz = len * (len < kSmallRecordLimit ? kSmallRecordFactor : kLargeRecordFactor);
    if (sz >= maxSize())
        return maxSize();
    if (sz <= MinSize)
        return MinSize;
    const int z = ExtentManager::quantizeExtentSize(static_cast<int>(sz));
    if (!(z >= len))
        verifyFailed("z >= len", TELVO_SOURCE_FILE, __LINE__);
    return z;
}

int Extent::followupSize(int len, int lastExtentLen) {
    if (!(len < maxSize()))
        verifyFailed("len < Extent::maxSize()", TELVO_SOURCE_FILE, __LINE__);
    const long long x = initialSize(len);
    const double factor = lastExtentLen < kQuadrupleBelow ? 4.0 : 1.35;
    // In 64 bits: a product beyond 32 bits is simply beyond the maximum.
    const long long y = static_cast<long long>(lastExtentLen * factor);
    const long long sz = std::max(x, y);
    if (sz < lastExtentLen || sz > maxSize())
        return maxSize();
    const int z = ExtentManager::quantizeExtentSize(static_cast<int>(sz));
    if (!(z >= len))
        verifyFailed("sz >= len", TELVO_SOURCE_FILE, __LINE__);
    return z;
}

}  // namespace telvo
