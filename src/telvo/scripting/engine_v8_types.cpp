// The script classes of BSON values (ObjectId, DBRef, DBPointer, BinData,
// NumberLong, NumberInt, Timestamp, MinKey, MaxKey), the binary-data
// factories UUID, MD5 and HexData, and Object.bsonsize and bsonWoCompare.
//
// Each scope builds the classes once, in its own isolate, while it is made;
// conversion (engine_v8_conversion.cpp) creates and reads their instances.
// Argument errors reach the script as an Error carrying only the message;
// numbered failures are exceptions of the database family whose reason the
// callback wrapper turns into the Error's message.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/base64.h"
#include "telvo/foundation/hex.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/scripting/engine_v8.h"

namespace telvo {

namespace {

// Sizes the argument array in constructWhenCalled. The message of its uassert spells out the same
// 24, so the two change together.
constexpr int kMaxConstructorArguments = 24;
// 2147483647. A time given in milliseconds, such as 1700000000000, lies far above it, which is how
// timestamp tells the wrong unit from a time in seconds.
constexpr long long kMaxTimestampSeconds = std::numeric_limits<std::int32_t>::max();
// From here on a double no longer holds each integer: 2^53 + 1 rounds to 2^53. setNumberLongValue
// stores the two 32-bit halves as well from this value up.
constexpr unsigned long long kLargestExactDouble = 9007199254740992ULL;  // 2^53
// Two digits a byte, so a digest is 16 bytes.
constexpr int kHexDigestDigits = 32;
constexpr int kUuidSubtype = 3;
constexpr int kMd5Subtype = 5;

// An argument error: the script sees an Error with exactly this message.
[[noreturn]] void refuseArguments(const std::string& message) {
    throw std::invalid_argument(message);
}

// An own, writable, enumerable and deletable property, set past any setter
// a script defined on the class's prototype.
void setTypeProperty(V8Scope* scope, v8::Local<v8::Object> obj, const char* name, v8::Local<v8::Value> value) {
    // Check ends the process if the definition throws, so obj has to be an ordinary object that
    // accepts new properties.
    obj->CreateDataProperty(scope->context(), scope->literalString(name), value).Check();
}

// Scripts can overwrite or delete these properties, so callers convert what comes back and supply
// a default instead of relying on the type the constructor stored.
v8::Local<v8::Value> typeProperty(V8Scope* scope, v8::Local<v8::Object> obj, const char* name) {
    return scope->readProperty(obj, scope->literalString(name));
}

// Each pair of characters makes one byte: "0a10" gives the bytes 10 and 16. A last character
// without a partner adds nothing, so "abc" gives the one byte 0xab. Writing the bound as i + 1 <
// size, not i < size - 1, keeps the unsigned size from wrapping on empty text.
std::string bytesFromHexText(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(fromHex(text.data() + i));
    return bytes;
}

// Only real numbers pass; the string "3" does not. The range test sees the value truncated to an
// integer, so 3.7 counts as 3, while callers hand on the original value. A failed conversion
// becomes -1, which falls outside the range.
bool isByteSubtype(V8Scope* scope, v8::Local<v8::Value> subtype) {
    if (!subtype->IsNumber())
        return false;
    const int value = subtype->Int32Value(scope->context()).FromMaybe(-1);
    return value >= 0 && value <= 255;
}

}  // namespace

// The class constructors, methods and functions; a friend of V8Scope, so it
// reaches the scope's templates.
struct V8TypeCallbacks {
    // Called without new: the same arguments go to a construction of the
    // class; true when the caller must return `made` instead.
    static bool constructWhenCalled(V8Scope* scope, v8::Global<v8::FunctionTemplate>& ft,
                                    const v8::FunctionCallbackInfo<v8::Value>& args, v8::Local<v8::Value>* made) {
        // With new, V8 has already made the receiver from the class template, and the calling
        // constructor goes on to fill it in.
        if (args.IsConstructCall()) {
            verify(scope->isInstance(ft, args.This()));
            return false;
        }
        // Has to come before the copy below, which writes into an array of fixed size.
        uassert(16858, "Too many arguments. Max is 24", args.Length() <= kMaxConstructorArguments);
        v8::Local<v8::Value> argv[kMaxConstructorArguments];
        for (int i = 0; i < args.Length(); ++i)
            argv[i] = args[i];
        *made = scope->construct(ft, args.Length(), argv);
        // The construction has by now entered the same constructor a second time, as a construct
        // call, and that run checked the arguments and set the properties. The outer run must
        // therefore stop and only hand on the result.
        return true;
    }

    // Like the other constructors here, it starts with constructWhenCalled, then fills args.This()
    // and returns an empty handle: a construct call yields its receiver when no other object is
    // returned.
    static v8::Local<v8::Value> objectId(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_objectIdFT, args, &made))
            return made;
        OID oid;
        if (args.Length() == 0) {
            oid.init();
        } else {
            // Any argument is turned into text first, so an ObjectId argument is judged by what
            // its string conversion gives. The text is validated before OID parses it.
            const std::string text = scope->toUtf8(args[0]);
            Scope::validateObjectIdString(text);
            oid = OID(text);
        }
        // Stores what OID prints, not the caller's text, so str has one spelling however the id
        // was written.
        setTypeProperty(scope, args.This(), "str", scope->v8String(oid.toString()));
        return v8::Local<v8::Value>();
    }

    // The id may be any script value and is stored as it is; dbPointer, in contrast, insists on an
    // ObjectId.
    static v8::Local<v8::Value> dbRef(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_dbRefFT, args, &made))
            return made;
        // A call without new has returned above, so its argument count is judged in the inner
        // construction and fails with the same message.
        if (args.Length() != 2)
            refuseArguments("DBRef needs 2 arguments");
        if (!args[0]->IsString())
            refuseArguments("DBRef 1st parameter must be a string");
        setTypeProperty(scope, args.This(), "$ref", args[0]);
        setTypeProperty(scope, args.This(), "$id", args[1]);
        return v8::Local<v8::Value>();
    }

    static v8::Local<v8::Value> dbPointer(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_dbPointerFT, args, &made))
            return made;
        if (args.Length() != 2)
            refuseArguments("DBPointer needs 2 arguments");
        if (!args[0]->IsString())
            refuseArguments("DBPointer 1st parameter must be a string");
        // Tests the class template, not the shape, so a plain object with a str property is
        // refused. _objectIdFT must be filled before this can run; installBSONTypes sets it first.
        if (!scope->isInstance(scope->_objectIdFT, args[1]))
            refuseArguments("DBPointer 2nd parameter must be an ObjectId");
        setTypeProperty(scope, args.This(), "ns", args[0]);
        setTypeProperty(scope, args.This(), "id", args[1]);
        return v8::Local<v8::Value>();
    }

    // The content is kept as base64 text in internal field 0, with len and type as ordinary
    // properties. BinData(0,"AQID") decodes to the bytes 1, 2, 3 and so gets len 3 and type 0.
    static v8::Local<v8::Value> binData(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_binDataFT, args, &made))
            return made;
        if (args.Length() != 2)
            refuseArguments("BinData takes 2 arguments -- BinData(subtype,data)");
        if (!isByteSubtype(scope, args[0]))
            refuseArguments("BinData subtype must be a Number between 0 and 255 inclusive)");
        const std::string bytes = base64::decode(scope->toUtf8(args[1]));
        // Keeps the argument itself, not the decoded bytes. Scripts cannot reassign an internal
        // field, unlike len and type. The field exists because installBSONTypes gives this class
        // an internal field count of 1.
        args.This()->SetInternalField(0, args[1]);
        setTypeProperty(scope, args.This(), "len",
                        v8::Number::New(scope->isolate(), static_cast<double>(bytes.size())));
        setTypeProperty(scope, args.This(), "type", args[0]);
        return v8::Local<v8::Value>();
    }

    // The common entry of the BinData methods. A script can borrow a method and call it on another
    // object, so the class and the field count are checked before a caller reads field 0.
    static v8::Local<v8::Object> binDataReceiver(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Object> self = args.This();
        verify(scope->isInstance(scope->_binDataFT, self));
        verify(self->InternalFieldCount() == 1);
        return self;
    }

    // Prints a form that evaluates to an equal value again, such as BinData(0,"AQID"). The subtype
    // is read from the type property, so a script's change to it shows here.
    static v8::Local<v8::Value> binDataToString(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Object> self = binDataReceiver(scope, args);
        const int subtype = typeProperty(scope, self, "type")->Int32Value(scope->context()).FromMaybe(0);
        return scope->v8String("BinData(" + std::to_string(subtype) + ",\"" +
                               scope->toUtf8(self->GetInternalField(0)) + "\")");
    }

    static v8::Local<v8::Value> binDataBase64(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        return binDataReceiver(scope, args)->GetInternalField(0);
    }

    static v8::Local<v8::Value> binDataHex(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Object> self = binDataReceiver(scope, args);
        const std::string bytes = base64::decode(scope->toUtf8(self->GetInternalField(0)));
        // A script may have changed len, so it is clamped to 0 and the number of decoded bytes;
        // without that, toHexLower could read past the buffer. For "AQID", len 2 gives "0102", len
        // 10 gives "010203" and a negative len gives "".
        const int len = typeProperty(scope, self, "len")->Int32Value(scope->context()).FromMaybe(0);
        const int shown = std::max(0, std::min(len, static_cast<int>(bytes.size())));
        return scope->v8String(toHexLower(bytes.data(), shown));
    }

    // The value lives in ordinary properties: floatApprox, and for numbers a double cannot hold,
    // also top and bottom, its high and low 32 bits. numberLongValue turns them back into one
    // integer and prefers the halves when top is present.
    static v8::Local<v8::Value> numberLong(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_numberLongFT, args, &made))
            return made;
        v8::Isolate* isolate = scope->isolate();
        v8::Local<v8::Context> ctx = scope->context();
        v8::Local<v8::Object> self = args.This();
        switch (args.Length()) {
            case 0:
                setTypeProperty(scope, self, "floatApprox", v8::Number::New(isolate, 0));
                break;
            case 1: {
                if (args[0]->IsNumber()) {
                    // Stored unchanged, fraction included; the truncation happens on reading, so
                    // NumberLong(3.7) has the value 3.
                    setTypeProperty(scope, self, "floatApprox", args[0]);
                    break;
                }
                // Anything but a number goes through its decimal text. This is how a script passes
                // values above 2^53 without loss: a literal 9007199254740993 is already rounded
                // before the call, the string "9007199254740993" is not.
                const std::string text = scope->toUtf8(args[0]);
                long long value = 0;
                if (!parseNumberFromStringWithBase(text, 10, &value).isOK())
                    refuseArguments("could not convert \"" + text + "\" to NumberLong");
                scope->setNumberLongValue(self, value);
                break;
            }
            // The stored form given piece by piece: floatApprox, top, bottom. The parts are not
            // compared with each other, and the halves decide the value. Both are kept as unsigned
            // numbers, which the reader folds back: 4294967295 for each half reads as -1.
            case 3:
                setTypeProperty(scope, self, "floatApprox",
                                v8::Number::New(isolate, args[0]->NumberValue(ctx).FromMaybe(0)));
                setTypeProperty(scope, self, "top",
                                v8::Integer::NewFromUnsigned(isolate, args[1]->Uint32Value(ctx).FromMaybe(0)));
                setTypeProperty(scope, self, "bottom",
                                v8::Integer::NewFromUnsigned(isolate, args[2]->Uint32Value(ctx).FromMaybe(0)));
                break;
            default:
                refuseArguments("NumberLong needs 0, 1 or 3 arguments");
        }
        return v8::Local<v8::Value>();
    }

    // Checks the class before reading, since a script can call these methods on any receiver.
    static long long numberLongReceiver(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        verify(scope->isInstance(scope->_numberLongFT, args.This()));
        return scope->numberLongValue(args.This());
    }

    // Serves as both valueOf and toNumber. The result is a double, so beyond 2^53 it may be
    // rounded: 9007199254740993 comes out as 9007199254740992. numberLongToString keeps every
    // digit.
    static v8::Local<v8::Value> numberLongValueOf(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        return v8::Number::New(scope->isolate(), static_cast<double>(numberLongReceiver(scope, args)));
    }

    static v8::Local<v8::Value> numberLongToString(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        const long long value = numberLongReceiver(scope, args);
        // Larger values are quoted so that evaluating the text again parses the digits as a string
        // and not as a rounded double: NumberLong(5), but NumberLong("2147483648"). The lower
        // bound is -2147483647, so -2147483648 is quoted too, which reads back to the same value.
        const bool quoted = value < -2147483647LL || value > 2147483647LL;
        const std::string digits = std::to_string(value);
        return scope->v8String("NumberLong(" + (quoted ? "\"" + digits + "\"" : digits) + ")");
    }

    static v8::Local<v8::Value> numberInt(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_numberIntFT, args, &made))
            return made;
        if (args.Length() > 1)
            refuseArguments("NumberInt needs 0 or 1 arguments");
        // The script conversion to a 32-bit integer: 2.9 becomes 2, text that is not a number
        // becomes 0, and larger numbers wrap, so 4294967297 becomes 1. No argument means 0.
        const int value = args.Length() ? args[0]->Int32Value(scope->context()).FromMaybe(0) : 0;
        // A private key keeps the value out of property listings and out of reach of scripts,
        // unlike the visible properties of NumberLong.
        args.This()
            ->SetPrivate(scope->context(), scope->numberIntKey(), v8::Integer::New(scope->isolate(), value))
            .Check();
        return v8::Local<v8::Value>();
    }

    static int numberIntReceiver(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        verify(scope->isInstance(scope->_numberIntFT, args.This()));
        // Being of the class is not enough: the value is present only once the constructor has
        // stored it, and numberIntValue would give 0 for a missing one without a sign.
        verify(args.This()->HasPrivate(scope->context(), scope->numberIntKey()).FromMaybe(false));
        return scope->numberIntValue(args.This());
    }

    static v8::Local<v8::Value> numberIntValueOf(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        return v8::Integer::New(scope->isolate(), numberIntReceiver(scope, args));
    }

    static v8::Local<v8::Value> numberIntToString(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        // The longest text, "NumberInt(-2147483648)", takes 22 characters and the terminator.
        char text[32];
        std::snprintf(text, sizeof text, "NumberInt(%d)", numberIntReceiver(scope, args));
        return scope->v8String(text);
    }

    static v8::Local<v8::Value> timestamp(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> made;
        if (constructWhenCalled(scope, scope->_timestampFT, args, &made))
            return made;
        v8::Local<v8::Object> self = args.This();
        if (args.Length() == 0) {
            setTypeProperty(scope, self, "t", v8::Number::New(scope->isolate(), 0));
            setTypeProperty(scope, self, "i", v8::Number::New(scope->isolate(), 0));
            return v8::Local<v8::Value>();
        }
        if (args.Length() != 2)
            refuseArguments("Timestamp needs 0 or 2 arguments");
        if (!args[0]->IsNumber())
            refuseArguments("Timestamp time must be a number");
        if (!args[1]->IsNumber())
            refuseArguments("Timestamp increment must be a number");
        // The truncated number serves only for the limit and the message; t receives the argument
        // as it was passed.
        const long long seconds = args[0]->IntegerValue(scope->context()).FromMaybe(0);
        if (seconds > kMaxTimestampSeconds)
            refuseArguments("The first argument must be in seconds; " + std::to_string(seconds) +
                            " is too large (max " + std::to_string(kMaxTimestampSeconds) + ")");
        setTypeProperty(scope, self, "t", args[0]);
        setTypeProperty(scope, self, "i", args[1]);
        return v8::Local<v8::Value>();
    }

    // The raw call handler of MinKey (data true) and MaxKey (data false): the
    // function, its instances and constructions all give the one instance.
    static void boundaryKey(const v8::FunctionCallbackInfo<v8::Value>& info) {
        // V8 calls this directly and not through the wrapper that makeFunctionTemplate gives the
        // other callbacks, so it opens its own handle scope and finds the V8Scope from the
        // isolate.
        v8::Isolate* isolate = info.GetIsolate();
        v8::HandleScope handles(isolate);
        V8Scope* scope = V8Scope::fromIsolate(isolate);
        v8::Local<v8::Context> ctx = scope->context();
        v8::Global<v8::FunctionTemplate>& ft = info.Data()->IsTrue() ? scope->_minKeyFT : scope->_maxKeyFT;
        // GetFunction gives the same function for a template each time in one context. That makes
        // the function a fitting place for the instance, which is kept on it under a private key.
        v8::Local<v8::Function> classFunction = ft.Get(isolate)->GetFunction(ctx).ToLocalChecked();
        v8::Local<v8::Private> singletonKey = v8::Private::ForApi(isolate, scope->literalString("singleton"));
        v8::Local<v8::Value> singleton;
        // A missing private property reads as undefined, not as a failure, hence the IsObject
        // test. Returning an object from a construct call replaces the new receiver, so new
        // MinKey() also gives the existing instance.
        if (classFunction->GetPrivate(ctx, singletonKey).ToLocal(&singleton) && singleton->IsObject()) {
            info.GetReturnValue().Set(singleton);
            return;
        }
        // The first construction: the receiver itself becomes the one instance. installBSONTypes
        // causes it for both classes while the scope is being set up.
        if (info.IsConstructCall()) {
            verify(scope->isInstance(ft, info.This()));
            classFunction->SetPrivate(ctx, singletonKey, info.This()).Check();
            return;
        }
        // A plain call with no instance yet. NewInstance enters this handler again as a construct
        // call, which records the instance. If it fails, no return value is set.
        v8::Local<v8::Object> made;
        if (classFunction->NewInstance(ctx, 0, nullptr).ToLocal(&made))
            info.GetReturnValue().Set(made);
    }

    static v8::Local<v8::Value> minKeyToJson(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>&) {
        return scope->v8String("{ \"$minKey\" : 1 }");
    }

    static v8::Local<v8::Value> maxKeyToJson(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>&) {
        return scope->v8String("{ \"$maxKey\" : 1 }");
    }

    // A BinData of the subtype over the bytes that hexText spells.
    static v8::Local<v8::Value> binDataFromHex(V8Scope* scope, v8::Local<v8::Value> subtype,
                                               const std::string& hexText) {
        // Goes from hex to bytes to base64 and then through the BinData constructor, which sets
        // the internal field, len and type in one place. HexData(0,"010203") thus equals
        // BinData(0,"AQID") with len 3.
        const std::string bytes = bytesFromHexText(hexText);
        v8::Local<v8::Value> argv[] = {subtype, scope->v8String(base64::encode(bytes))};
        return scope->construct(scope->_binDataFT, 2, argv);
    }

    // The shared body of UUID and MD5; name appears only in the error messages.
    static v8::Local<v8::Value> hexDigestBinData(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args,
                                                 const char* name, int subtype) {
        if (args.Length() != 1)
            refuseArguments(std::string(name) + " needs 1 argument");
        const std::string text = scope->toUtf8(args[0]);
        // Counts the bytes of the UTF-8 text, so a UUID written with dashes, 36 characters long,
        // is refused.
        if (text.size() != kHexDigestDigits)
            refuseArguments(std::string(name) + " string must have 32 characters");
        return binDataFromHex(scope, v8::Number::New(scope->isolate(), subtype), text);
    }

    static v8::Local<v8::Value> uuid(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        return hexDigestBinData(scope, args, "UUID", kUuidSubtype);
    }

    static v8::Local<v8::Value> md5(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        return hexDigestBinData(scope, args, "MD5", kMd5Subtype);
    }

    // Takes any subtype from 0 to 255 and text of any length, where UUID and MD5 fix both.
    static v8::Local<v8::Value> hexData(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        if (args.Length() != 2)
            refuseArguments("HexData needs 2 arguments");
        if (!isByteSubtype(scope, args[0]))
            refuseArguments("HexData subtype must be a Number between 0 and 255 inclusive");
        return binDataFromHex(scope, args[0], scope->toUtf8(args[1]));
    }

    static v8::Local<v8::Value> bsonsize(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        if (args.Length() != 1)
            refuseArguments("bsonsize needs 1 argument");
        // Comes before the object test because null is not an object to V8 and would be refused
        // there. undefined does get that error.
        if (args[0]->IsNull())
            return v8::Number::New(scope->isolate(), 0);
        if (!args[0]->IsObject())
            refuseArguments("argument to bsonsize has to be an object");
        const BSONObj doc = scope->jsObjectToBson(args[0].As<v8::Object>(), 0);
        return v8::Number::New(scope->isolate(), doc.objsize());
    }

    // Compares the BSON forms of the two objects, not the script objects, and passes on the number
    // woCompare gives.
    static v8::Local<v8::Value> bsonWoCompare(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        if (args.Length() != 2)
            refuseArguments("bsonWoCompare needs 2 argument");
        if (!args[0]->IsObject())
            refuseArguments("first argument to bsonWoCompare has to be an object");
        if (!args[1]->IsObject())
            refuseArguments("second argument to bsonWoCompare has to be an object");
        const BSONObj first = scope->jsObjectToBson(args[0].As<v8::Object>(), 0);
        const BSONObj second = scope->jsObjectToBson(args[1].As<v8::Object>(), 0);
        return v8::Number::New(scope->isolate(), first.woCompare(second, BSONObj(), true));
    }
};

// Expects a NumberLong object but does not check it; numberLongReceiver does so for the script
// methods. The presence of top, not its value, chooses the exact form over floatApprox.
long long V8Scope::numberLongValue(v8::Local<v8::Object> obj) {
    v8::Local<v8::Context> ctx = context();
    if (obj->Has(ctx, literalString("top")).FromMaybe(false)) {
        const auto high = static_cast<std::int32_t>(typeProperty(this, obj, "top")->Int32Value(ctx).FromMaybe(0));
        // The low half must be unsigned, or its sign would spread over the high half when the two
        // are joined. Int32Value turns a stored 4294967295 into -1 and the cast restores it. With
        // top 1 and bottom 2 the result is 4294967298.
        const auto low = static_cast<std::uint32_t>(typeProperty(this, obj, "bottom")->Int32Value(ctx).FromMaybe(0));
        return static_cast<long long>((static_cast<unsigned long long>(static_cast<long long>(high)) << 32) | low);
    }
    const double approx = typeProperty(this, obj, "floatApprox")->NumberValue(ctx).FromMaybe(0);
    // Truncation toward zero; beyond the 64-bit range the nearest end.
    if (!(approx == approx))
        return 0;
    // As a double this literal is 2^63, the first value too large for long long. Converting such a
    // double is undefined behaviour in C++, so both ends, and NaN above, are settled before the
    // final cast.
    if (approx >= 9223372036854775807.0)
        return std::numeric_limits<long long>::max();
    if (approx <= -9223372036854775808.0)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(approx);
}

// floatApprox is set in either case; the halves are added only when the double may not be enough.
// An exact value leaves an existing top and bottom in place, and those would win on reading, so
// obj should not carry them yet.
void V8Scope::setNumberLongValue(v8::Local<v8::Object> obj, long long value) {
    const double approx = static_cast<double>(value);
    // The first test guards the cast after it: the largest long long rounds up to 2^63, which
    // cannot be cast back. The last compares as unsigned, so a negative value looks huge and gets
    // the halves too: -1 is stored with top -1 and bottom -1, while 5 has floatApprox alone.
    const bool exact = approx < 9223372036854775808.0 && static_cast<long long>(approx) == value &&
                       static_cast<unsigned long long>(value) < kLargestExactDouble;
    setTypeProperty(this, obj, "floatApprox", v8::Number::New(_isolate, approx));
    if (exact)
        return;
    // Splitting the unsigned bits avoids shifting a negative number. 9007199254740993, which is
    // 2^53 + 1, gives top 2097152 and bottom 1.
    const auto bits = static_cast<unsigned long long>(value);
    setTypeProperty(this, obj, "top", v8::Integer::New(_isolate, static_cast<std::int32_t>(bits >> 32)));
    setTypeProperty(this, obj, "bottom", v8::Integer::New(_isolate, static_cast<std::int32_t>(bits & 0xffffffffULL)));
}

// ForApi returns the same key for the same name within an isolate, so the constructor and the
// readers agree without storing it. An ordinary script property named __NumberInt is a different
// key.
v8::Local<v8::Private> V8Scope::numberIntKey() {
    return v8::Private::ForApi(_isolate, literalString("__NumberInt"));
}

// An object without the private value reads as undefined and so gives 0; callers that must tell
// the difference check first, as numberIntReceiver does.
int V8Scope::numberIntValue(v8::Local<v8::Object> obj) {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Value> value;
    if (!obj->GetPrivate(ctx, numberIntKey()).ToLocal(&value))
        return 0;
    return value->Int32Value(ctx).FromMaybe(0);
}

// Runs in a fixed order: fill a template and its slot, add the methods, and only then make the
// function from it, because V8 does not allow a template to change once it has been instantiated.
// The constructors read the slots, so nothing may be constructed before its slot is set.
void V8Scope::installBSONTypes() {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Object> global = ctx->Global();
    auto method = [&](v8::Local<v8::FunctionTemplate> ft, const char* name, V8Function callback) {
        ft->PrototypeTemplate()->Set(literalString(name), makeFunctionTemplate(callback));
    };
    // The returned local handle lets the caller add methods; slot keeps the template for later
    // isInstance and construct calls.
    auto classTemplate = [&](const char* name, V8Function constructor, v8::Global<v8::FunctionTemplate>& slot,
                             int internalFields) {
        v8::Local<v8::FunctionTemplate> ft = makeFunctionTemplate(constructor);
        ft->InstanceTemplate()->SetInternalFieldCount(internalFields);
        ft->SetClassName(v8String(name));
        slot.Reset(_isolate, ft);
        return ft;
    };
    auto setClassGlobal = [&](const char* name, v8::Global<v8::FunctionTemplate>& slot) {
        v8::Local<v8::Function> f = slot.Get(_isolate)->GetFunction(ctx).ToLocalChecked();
        f->SetName(v8String(name));
        global->Set(ctx, v8String(name), f).Check();
    };

    // ObjectId, DBRef and DBPointer have no methods, so their functions can be made at once. The
    // classes below wait until their prototypes are complete.
    classTemplate("ObjectId", V8TypeCallbacks::objectId, _objectIdFT, 0);
    setClassGlobal("ObjectId", _objectIdFT);
    classTemplate("DBRef", V8TypeCallbacks::dbRef, _dbRefFT, 0);
    setClassGlobal("DBRef", _dbRefFT);
    classTemplate("DBPointer", V8TypeCallbacks::dbPointer, _dbPointerFT, 0);
    setClassGlobal("DBPointer", _dbPointerFT);

    // The one internal field holds the base64 text.
    v8::Local<v8::FunctionTemplate> binData = classTemplate("BinData", V8TypeCallbacks::binData, _binDataFT, 1);
    method(binData, "toString", V8TypeCallbacks::binDataToString);
    method(binData, "base64", V8TypeCallbacks::binDataBase64);
    method(binData, "hex", V8TypeCallbacks::binDataHex);
    v8::Local<v8::FunctionTemplate> numberLong =
        classTemplate("NumberLong", V8TypeCallbacks::numberLong, _numberLongFT, 0);
    method(numberLong, "valueOf", V8TypeCallbacks::numberLongValueOf);
    method(numberLong, "toNumber", V8TypeCallbacks::numberLongValueOf);
    method(numberLong, "toString", V8TypeCallbacks::numberLongToString);
    v8::Local<v8::FunctionTemplate> numberInt =
        classTemplate("NumberInt", V8TypeCallbacks::numberInt, _numberIntFT, 0);
    method(numberInt, "valueOf", V8TypeCallbacks::numberIntValueOf);
    method(numberInt, "toNumber", V8TypeCallbacks::numberIntValueOf);
    method(numberInt, "toString", V8TypeCallbacks::numberIntToString);
    classTemplate("Timestamp", V8TypeCallbacks::timestamp, _timestampFT, 0);
    const struct {
        const char* name;
        bool isMin;
        v8::Global<v8::FunctionTemplate>* slot;
        V8Function toJson;
    } boundaryKeys[] = {{"MinKey", true, &_minKeyFT, V8TypeCallbacks::minKeyToJson},
                        {"MaxKey", false, &_maxKeyFT, V8TypeCallbacks::maxKeyToJson}};
    for (const auto& key : boundaryKeys) {
        // The flag is given twice, to the class function and to the handler that makes an instance
        // callable, so boundaryKey can tell MinKey from MaxKey either way it is entered.
        v8::Local<v8::FunctionTemplate> ft =
            v8::FunctionTemplate::New(_isolate, V8TypeCallbacks::boundaryKey, v8::Boolean::New(_isolate, key.isMin));
        ft->InstanceTemplate()->SetCallAsFunctionHandler(V8TypeCallbacks::boundaryKey,
                                                         v8::Boolean::New(_isolate, key.isMin));
        ft->SetClassName(v8String(key.name));
        method(ft, "tojson", key.toJson);
        key.slot->Reset(_isolate, ft);
    }

    const std::pair<const char*, v8::Global<v8::FunctionTemplate>*> laterClasses[] = {
        {"BinData", &_binDataFT}, {"NumberLong", &_numberLongFT}, {"NumberInt", &_numberIntFT},
        {"Timestamp", &_timestampFT}};
    // The methods are in place by now, so the functions can be made.
    for (const auto& [name, slot] : laterClasses)
        setClassGlobal(name, *slot);
    // The global name holds the instance, not the class function. MinKey can therefore be used as
    // a value, while MinKey() and new MinKey() go through the instance's call handler and give the
    // same object. construct enters boundaryKey, which needs the slot set in the loop above.
    for (const auto& key : boundaryKeys)
        global->Set(ctx, v8String(key.name), construct(*key.slot, 0, nullptr)).Check();

    injectV8Function("UUID", V8TypeCallbacks::uuid);
    injectV8Function("MD5", V8TypeCallbacks::md5);
    injectV8Function("HexData", V8TypeCallbacks::hexData);
    injectV8Function("bsonWoCompare", V8TypeCallbacks::bsonWoCompare);
    // bsonsize becomes a property of the built-in Object function, so scripts call
    // Object.bsonsize(doc); the functions above are injected without a target object.
    v8::Local<v8::Object> objectFunction =
        global->Get(ctx, literalString("Object")).ToLocalChecked()->ToObject(ctx).ToLocalChecked();
    injectV8Function("bsonsize", V8TypeCallbacks::bsonsize, objectFunction);
}

}  // namespace telvo
