// Methods of the value classes and the display form of values: the
// prototypes of the BSON value classes, Date, RegExp, Array, Object, String
// and Number helpers, Map, and tojson with its relatives. Run by every scope
// when it is made, after the value classes are installed; a class the scope
// lacks is skipped with a warning.

if (typeof Timestamp != "undefined") {
    Timestamp.prototype.toString = function() {
        return "Timestamp(" + this.t + ", " + this.i + ")";
    };
    Timestamp.prototype.tojson = function() {
        return this.toString();
    };
    Timestamp.prototype.getTime = function() {
        return this.t;
    };
    Timestamp.prototype.getInc = function() {
        return this.i;
    };
} else {
    print("warning: no Timestamp class");
}

Date.timeFunc = function(theFunc, numTimes) {
    var start = new Date();
    numTimes = numTimes || 1;
    var args = Array.prototype.slice.call(arguments, 2);
    for (var i = 0; i < numTimes; i++)
        theFunc.apply(null, args);
    return (new Date()).getTime() - start.getTime();
};

Date.prototype.tojson = function() {
    function pad(number, width) {
        var text = "" + number;
        while (text.length < width)
            text = "0" + text;
        return text;
    }
    var ms = this.getUTCMilliseconds();
    return "ISODate(\"" + pad(this.getUTCFullYear(), 4) + "-" + pad(this.getUTCMonth() + 1, 2) + "-" +
           pad(this.getUTCDate(), 2) + "T" + pad(this.getUTCHours(), 2) + ":" + pad(this.getUTCMinutes(), 2) +
           ":" + pad(this.getUTCSeconds(), 2) + (ms ? "." + pad(ms, 3) : "") + "Z\")";
};

ISODate = function(isoDateStr) {
    if (!isoDateStr)
        return new Date();
    // Date with or without dashes; time after T or a space with or without
    // colons and an optional fraction; Z or an offset of hours and minutes.
    var isoDateRegex =
        /^(\d{4})-?(\d{2})-?(\d{2})([T ](\d{2})(:?(\d{2})(:?(\d{2}(\.\d+)?))?)?(Z|([+-])(\d{2}):?(\d{2})?)?)?$/;
    var res = isoDateRegex.exec(isoDateStr);
    if (!res)
        throw "invalid ISO date";
    var year = parseInt(res[1], 10) || 1970;
    var month = (parseInt(res[2], 10) || 1) - 1;
    var date = parseInt(res[3], 10) || 0;
    var hour = parseInt(res[5], 10) || 0;
    var min = parseInt(res[7], 10) || 0;
    var sec = parseInt(res[9] && res[9].substr(0, 2), 10) || 0;
    var ms = Math.round((parseFloat(res[10]) || 0) * 1000);
    if (ms == 1000) {
        ms = 0;
        ++sec;
    }
    if (sec == 60) {
        sec = 0;
        ++min;
    }
    if (min == 60) {
        min = 0;
        ++hour;
    }
    if (hour == 24) {
        hour = 0;
        var nextDay = new Date(Date.UTC(year, month, date) + 86400000);
        year = nextDay.getUTCFullYear();
        month = nextDay.getUTCMonth();
        date = nextDay.getUTCDate();
    }
    var time = Date.UTC(year, month, date, hour, min, sec, ms);
    if (res[11] && res[11] != "Z") {
        var offset = (parseInt(res[13], 10) || 0) * 3600000 + (parseInt(res[14], 10) || 0) * 60000;
        // The offset says how far local time runs ahead of UTC.
        time += res[12] == "+" ? -offset : offset;
    }
    return new Date(time);
};

RegExp.escape = function(text) {
    return text.replace(/[-[\]{}()*+?.,\\^$|#\s]/g, "\\$&");
};

RegExp.prototype.tojson = RegExp.prototype.toString;

Array.contains = function(a, x) {
    for (var i = 0; i < a.length; i++) {
        if (a[i] == x)
            return true;
    }
    return false;
};

Array.unique = function(a) {
    var u = [];
    for (var i = 0; i < a.length; i++) {
        if (!Array.contains(u, a[i]))
            u.push(a[i]);
    }
    return u;
};

Array.shuffle = function(arr) {
    for (var i = 0; i < arr.length - 1; i++) {
        var pos = i + Random.randInt(arr.length - i);
        var save = arr[i];
        arr[i] = arr[pos];
        arr[pos] = save;
    }
    return arr;
};

Array.tojson = function(a, indent, nolint) {
    var lineEnding = nolint ? " " : "\n";
    if (!indent || nolint)
        indent = "";
    if (a.length == 0)
        return "[ ]";
    var s = "[" + lineEnding;
    if (!nolint)
        indent += "\t";
    for (var i = 0; i < a.length; i++) {
        s += indent + tojson(a[i], indent, nolint);
        if (i < a.length - 1)
            s += "," + lineEnding;
    }
    if (!nolint)
        indent = indent.substring(1);
    return s + lineEnding + indent + "]";
};

Array.fetchRefs = function(arr, coll) {
    var fetched = [];
    for (var i = 0; i < arr.length; i++) {
        var ref = arr[i];
        if (coll && coll != ref.getCollection())
            continue;
        fetched.push(ref.fetch());
    }
    return fetched;
};

Array.sum = function(arr) {
    if (arr.length == 0)
        return null;
    var s = arr[0];
    for (var i = 1; i < arr.length; i++)
        s += arr[i];
    return s;
};

Array.avg = function(arr) {
    if (arr.length == 0)
        return null;
    return Array.sum(arr) / arr.length;
};

Array.stdDev = function(arr) {
    var avg = Array.avg(arr);
    var sum = 0;
    for (var i = 0; i < arr.length; i++)
        sum += Math.pow(arr[i] - avg, 2);
    return Math.sqrt(sum / arr.length);
};

if (!Array.isArray) {
    Array.isArray = function(arr) {
        return arr != null && arr.constructor == Array;
    };
}

Object.extend = function(dst, src, deep) {
    for (var k in src) {
        var v = src[k];
        if (deep && typeof v == "object" && v !== null) {
            if ("floatApprox" in v) {
                // A NumberLong is rebuilt from its own text, so that the
                // copy keeps its class and its exact value.
                v = eval(v.tojson());
            } else {
                v = Object.extend(typeof v.length == "number" ? [] : {}, v, true);
            }
        }
        dst[k] = v;
    }
    return dst;
};

Object.merge = function(dst, src, deep) {
    var merged = Object.extend({}, dst, deep);
    return Object.extend(merged, src, deep);
};

Object.keySet = function(o) {
    var proto = o == null ? null : Object.getPrototypeOf(o);
    var names = [];
    for (var k in o) {
        if (!proto || o[k] != proto[k])
            names.push(k);
    }
    return names;
};

if (!String.prototype.trim) {
    String.prototype.trim = function() {
        return this.replace(/^\s+|\s+$/g, "");
    };
}
if (!String.prototype.trimLeft) {
    String.prototype.trimLeft = function() {
        return this.replace(/^\s+/, "");
    };
}
if (!String.prototype.trimRight) {
    String.prototype.trimRight = function() {
        return this.replace(/\s+$/, "");
    };
}
String.prototype.ltrim = String.prototype.trimLeft;
String.prototype.rtrim = String.prototype.trimRight;

if (!String.prototype.startsWith) {
    String.prototype.startsWith = function(str) {
        return this.indexOf(str) == 0;
    };
}
if (!String.prototype.endsWith) {
    String.prototype.endsWith = function(str) {
        return this.length >= str.length && this.lastIndexOf(str) == this.length - str.length;
    };
}

String.prototype.pad = function(length, right, chr) {
    if (typeof chr == "undefined")
        chr = " ";
    var str = this;
    while (str.length < length)
        str = right ? str + chr : chr + str;
    return str;
};

Number.prototype.toPercentStr = function() {
    return (this * 100).toFixed(2) + "%";
};

Number.prototype.zeroPad = function(width) {
    var str = this + "";
    while (str.length < width)
        str = "0" + str;
    return str;
};

if (typeof NumberLong != "undefined") {
    NumberLong.prototype.tojson = function() {
        return this.toString();
    };
}

if (typeof NumberInt != "undefined") {
    NumberInt.prototype.tojson = function() {
        return this.toString();
    };
}

if (typeof ObjectId != "undefined") {
    ObjectId.prototype.toString = function() {
        return "ObjectId(" + tojson(this.str) + ")";
    };
    ObjectId.prototype.tojson = function() {
        return this.toString();
    };
    ObjectId.prototype.valueOf = function() {
        return this.str;
    };
    ObjectId.prototype.isObjectId = true;
    ObjectId.prototype.getTimestamp = function() {
        return new Date(parseInt(this.valueOf().slice(0, 8), 16) * 1000);
    };
    ObjectId.prototype.equals = function(other) {
        return this.str == other.str;
    };
}

if (typeof DBPointer != "undefined") {
    DBPointer.prototype.fetch = function() {
        assert(this.ns, "need a ns");
        assert(this.id, "need an id");
        return db[this.ns].findOne({_id: this.id});
    };
    DBPointer.prototype.tojson = function(indent) {
        return this.toString();
    };
    DBPointer.prototype.getCollection = function() {
        return this.ns;
    };
    DBPointer.prototype.getId = function() {
        return this.id;
    };
    DBPointer.prototype.toString = function() {
        return "DBPointer(" + tojson(this.ns) + ", " + tojson(this.id) + ")";
    };
} else {
    print("warning: no DBPointer");
}

if (typeof DBRef != "undefined") {
    DBRef.prototype.fetch = function() {
        assert(this.$ref, "need a ns");
        assert(this.$id, "need an id");
        return db[this.$ref].findOne({_id: this.$id});
    };
    DBRef.prototype.tojson = function(indent) {
        return this.toString();
    };
    DBRef.prototype.getCollection = function() {
        return this.$ref;
    };
    DBRef.prototype.getRef = function() {
        return this.$ref;
    };
    DBRef.prototype.getId = function() {
        return this.$id;
    };
    DBRef.prototype.toString = function() {
        return "DBRef(" + tojson(this.$ref) + ", " + tojson(this.$id) + ")";
    };
} else {
    print("warning: no DBRef");
}

if (typeof BinData != "undefined") {
    BinData.prototype.tojson = function() {
        return this.toString();
    };
    BinData.prototype.subtype = function() {
        return this.type;
    };
    BinData.prototype.length = function() {
        return this.len;
    };
} else {
    print("warning: no BinData class");
}

if (typeof gc == "undefined") {
    gc = function() {
        print("warning: using noop gc()");
    };
}

if (typeof Map == "undefined") {
    Map = function() {
        this._data = {};
    };

    Map.hash = function(val) {
        if (!val)
            return val;
        if (val instanceof Date)
            return val.toString();
        switch (typeof val) {
            case "string":
            case "number":
                return val.toString();
            case "object":
            case "array":
                var s = "";
                for (var k in val)
                    s += k + val[k];
                return s;
        }
        throw "can't hash : " + typeof val;
    };

    Map.prototype.put = function(key, value) {
        var bucket = this._get(key);
        var old = bucket.value;
        bucket.value = value;
        return old;
    };

    Map.prototype.get = function(key) {
        return this._get(key).value;
    };

    // The entry of key, made empty when it is new.
    Map.prototype._get = function(key) {
        var h = Map.hash(key);
        var entries = this._data[h];
        if (!entries) {
            entries = [];
            this._data[h] = entries;
        }
        for (var i = 0; i < entries.length; i++) {
            if (friendlyEqual(key, entries[i].key))
                return entries[i];
        }
        var entry = {key: key, value: null};
        entries.push(entry);
        return entry;
    };

    Map.prototype.values = function() {
        var all = [];
        for (var k in this._data) {
            for (var i = 0; i < this._data[k].length; i++)
                all.push(this._data[k][i].value);
        }
        return all;
    };
}

tojsononeline = function(x) {
    return tojson(x, " ", true);
};

tojson = function(x, indent, nolint) {
    if (x === null)
        return "null";
    if (x === undefined)
        return "undefined";
    if (!indent)
        indent = "";
    switch (typeof x) {
        case "string":
            var out = "\"";
            for (var i = 0; i < x.length; i++) {
                var c = x[i];
                switch (c) {
                    case "\"": out += "\\\""; break;
                    case "\\": out += "\\\\"; break;
                    case "\b": out += "\\b"; break;
                    case "\f": out += "\\f"; break;
                    case "\n": out += "\\n"; break;
                    case "\r": out += "\\r"; break;
                    case "\t": out += "\\t"; break;
                    default:
                        var code = x.charCodeAt(i);
                        if (code < 0x20)
                            out += "\\u" + ("000" + code.toString(16)).slice(-4);
                        else
                            out += c;
                }
            }
            return out + "\"";
        case "number":
        case "boolean":
            return "" + x;
        case "object":
            var s = tojsonObject(x, indent, nolint);
            if ((nolint == null || nolint == true) && s.length < 80 && indent.length == 0)
                s = s.replace(/[\t\r\n]+/gm, " ");
            return s;
        case "function":
            // The MinKey and MaxKey values answer calls, yet show as values.
            if (typeof x.tojson == "function" && x.tojson != tojson)
                return x.tojson(indent, nolint);
            return x.toString();
        default:
            throw "tojson can't handle type " + (typeof x);
    }
};

tojsonObject = function(x, indent, nolint) {
    var lineEnding = nolint ? " " : "\n";
    var tabSpace = nolint ? "" : "\t";
    assert.eq("object", typeof x, "tojsonObject needs object, not [" + typeof x + "]");
    if (!indent)
        indent = "";

    if (typeof x.tojson == "function" && x.tojson != tojson)
        return x.tojson(indent, nolint);
    if (x.constructor && typeof x.constructor.tojson == "function" && x.constructor.tojson != tojson)
        return x.constructor.tojson(x, indent, nolint);
    if (x instanceof Error)
        return x.toString();

    try {
        var text = x.toString();
        if (text == "[object MaxKey]")
            return "{ $maxKey : 1 }";
        if (text == "[object MinKey]")
            return "{ $minKey : 1 }";
    } catch (e) {
        return "[object]";
    }

    var s = "{" + lineEnding;
    indent += tabSpace;
    var keys = typeof x._simpleKeys == "function" ? x._simpleKeys() : x;
    var total = 0;
    for (var k in keys)
        total++;
    if (total == 0)
        s += indent + lineEnding;

    var num = 1;
    for (var k in keys) {
        var val = x[k];
        if ((typeof DB != "undefined" && val == DB.prototype) ||
            (typeof DBCollection != "undefined" && val == DBCollection.prototype))
            continue;
        s += indent + "\"" + k + "\" : " + tojson(val, indent, nolint);
        if (num != total)
            s += ",";
        s += lineEnding;
        num++;
    }
    indent = indent.substring(tabSpace.length);
    return s + indent + "}";
};

printjson = function(x) {
    print(tojson(x));
};

printjsononeline = function(x) {
    print(tojsononeline(x));
};

isString = function(x) {
    return typeof x == "string";
};

isNumber = function(x) {
    return typeof x == "number";
};

isObject = function(x) {
    return typeof x == "object";
};
