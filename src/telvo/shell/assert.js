// Assertion helpers: doassert, the assert function with its members, and
// sortDoc. Run by every scope when it is made. The comparisons call
// friendlyEqual, printStackTrace and tojson from utils.js and types.js: in a
// scope that never ran utils.js a failing comparison ends in the engine's
// reference error.
// The script's own helpers stay inside its function; the assignments without
// var make the globals.
(function() {

doassert = function(msg) {
    if (typeof msg == "string" && msg.indexOf("assert") == 0)
        print(msg);
    else
        print("assert: " + msg);
    printStackTrace();
    throw msg;
};

assert = function(b, msg) {
    if (assert._debug && msg)
        print("in assert for: " + msg);
    if (b)
        return;
    doassert(msg == undefined ? "assert failed" : "assert failed : " + msg);
};

assert._debug = false;

function _assertNoteDebug(msg) {
    if (assert._debug && msg)
        print("in assert for: " + msg);
}

assert.automsg = function(b) {
    assert(eval(b), b);
};

assert.eq = function(a, b, msg) {
    _assertNoteDebug(msg);
    if (a == b)
        return;
    if ((a != null && b != null) && friendlyEqual(a, b))
        return;
    doassert("[" + tojson(a) + "] != [" + tojson(b) + "] are not equal : " + msg);
};

assert.eq.automsg = function(a, b) {
    assert.eq(eval(a), eval(b), "[" + a + "] != [" + b + "]");
};

assert.docEq = function(a, b, msg) {
    _assertNoteDebug(msg);
    if (a == b)
        return;
    var aSorted = sortDoc(a);
    var bSorted = sortDoc(b);
    if ((aSorted != null && bSorted != null) && friendlyEqual(aSorted, bSorted))
        return;
    doassert("[" + tojson(aSorted) + "] != [" + tojson(bSorted) + "] are not equal : " + msg);
};

assert.neq = function(a, b, msg) {
    _assertNoteDebug(msg);
    if (a != b)
        return;
    doassert("[" + a + "] != [" + b + "] are equal : " + msg);
};

assert.contains = function(o, arr, msg) {
    var values = arr;
    if (arr != null && typeof arr == "object" && arr.length == undefined) {
        values = [];
        for (var name in arr)
            values.push(arr[name]);
    }
    for (var i = 0; values != null && i < values.length; i++) {
        if (values[i] == o || ((values[i] != null && o != null) && friendlyEqual(values[i], o)))
            return;
    }
    doassert(tojson(o) + " was not in " + tojson(arr) + " : " + msg);
};

// Calls f (a function, or a text to evaluate) every interval ms until it
// returns true or timeout ms have passed; true when it did.
function _assertPoll(f, timeout, interval) {
    var start = new Date();
    timeout = timeout || 30000;
    interval = interval || 200;
    while (1) {
        if (typeof f == "string") {
            if (eval(f))
                return true;
        } else if (f()) {
            return true;
        }
        if ((new Date()).getTime() - start.getTime() > timeout)
            return false;
        sleep(interval);
    }
}

assert.repeat = function(f, msg, timeout, interval) {
    _assertNoteDebug(msg);
    _assertPoll(f, timeout, interval);
};

assert.soon = function(f, msg, timeout, interval) {
    _assertNoteDebug(msg);
    if (!_assertPoll(f, timeout, interval))
        doassert("assert.soon failed: " + f + ", msg:" + msg);
};

assert.time = function(f, msg, timeout) {
    _assertNoteDebug(msg);
    var start = new Date();
    timeout = timeout || 30000;
    var res = f();
    var diff = (new Date()).getTime() - start.getTime();
    if (diff > timeout)
        doassert("assert.time failed timeout " + timeout + "ms took " + diff + "ms : " + f + ", msg:" + msg);
    return res;
};

function _assertCheckParams(params) {
    if (typeof params == "string")
        throw "2nd argument to assert.throws has to be an array, not " + params;
}

assert.throws = function(func, params, msg) {
    _assertNoteDebug(msg);
    _assertCheckParams(params);
    try {
        func.apply(null, params);
    } catch (e) {
        return e;
    }
    doassert("did not throw exception: " + msg);
};

assert.doesNotThrow = function(func, params, msg) {
    _assertNoteDebug(msg);
    _assertCheckParams(params);
    var res;
    try {
        res = func.apply(null, params);
    } catch (e) {
        doassert("threw unexpected exception: " + e + " : " + msg);
    }
    return res;
};

assert.throws.automsg = function(func, params) {
    assert.throws(func, params, func.toString());
};

assert.doesNotThrow.automsg = function(func, params) {
    assert.doesNotThrow(func, params, func.toString());
};

assert.commandWorked = function(res, msg) {
    _assertNoteDebug(msg);
    if (res.ok == 1)
        return res;
    doassert("command failed: " + tojson(res) + " : " + msg);
};

assert.commandFailed = function(res, msg) {
    _assertNoteDebug(msg);
    if (res.ok == 0)
        return res;
    doassert("command worked when it should have failed: " + tojson(res) + " : " + msg);
};

assert.commandFailedWithCode = function(res, code, msg) {
    _assertNoteDebug(msg);
    assert(!res.ok, "Command result indicates success, but expected failure with code " + code + ": " +
                        tojson(res) + " : " + msg);
    assert.eq(res.code, code, "Expected failure code did not match actual in command result: " + tojson(res) +
                                  " : " + msg);
    return res;
};

assert.isnull = function(what, msg) {
    _assertNoteDebug(msg);
    if (what == null)
        return;
    doassert("supposed to be null (" + msg + ") was: " + tojson(what));
};

function _assertCompare(ok, a, b, words, msg) {
    _assertNoteDebug(msg);
    if (ok)
        return;
    doassert(a + words + b + " : " + msg);
}

assert.lt = function(a, b, msg) {
    _assertCompare(a < b, a, b, " is not less than ", msg);
};

assert.gt = function(a, b, msg) {
    _assertCompare(a > b, a, b, " is not greater than ", msg);
};

assert.lte = function(a, b, msg) {
    _assertCompare(a <= b, a, b, " is not less than or eq ", msg);
};

assert.gte = function(a, b, msg) {
    _assertCompare(a >= b, a, b, " is not greater than or eq ", msg);
};

assert.between = function(a, b, c, msg, inclusive) {
    _assertNoteDebug(msg);
    if ((inclusive == undefined || inclusive == true) && a <= b && b <= c)
        return;
    if (inclusive == false && a < b && b < c)
        return;
    doassert(b + " is not between " + a + " and " + c + " : " + msg);
};

assert.betweenIn = function(a, b, c, msg) {
    assert.between(a, b, c, msg, true);
};

assert.betweenEx = function(a, b, c, msg) {
    assert.between(a, b, c, msg, false);
};

assert.close = function(a, b, msg, places) {
    if (places === undefined)
        places = 4;
    if (Math.round((a - b) * Math.pow(10, places)) === 0)
        return;
    doassert(a + " is not equal to " + b + " within " + places + " places, diff: " + (a - b) +
             " : " + msg);
};

// The message of a last-error assertion: msg, or msg called with the reply
// when it is a function.
function _assertGleMsg(msg, gle) {
    return typeof msg == "function" ? msg(gle) : msg;
}

assert.gleSuccess = function(db, msg) {
    var gle = db.getLastErrorObj();
    if (gle.err)
        doassert("getLastError not null:" + tojson(gle) + " :" + _assertGleMsg(msg, gle));
    return gle;
};

assert.gleError = function(db, msg) {
    var gle = db.getLastErrorObj();
    if (!gle.err)
        doassert("getLastError is null: " + tojson(gle) + " :" + _assertGleMsg(msg, gle));
    return gle;
};

assert.gleErrorCode = function(db, code, msg) {
    var gle = db.getLastErrorObj();
    if (!gle.err || gle.code != code)
        doassert("getLastError is null or has code other than \"" + code + "\": " + tojson(gle) + " :" +
                 _assertGleMsg(msg, gle));
    return gle;
};

assert.gleErrorRegex = function(db, regex, msg) {
    var gle = db.getLastErrorObj();
    if (!gle.err || !regex.test(gle.err))
        doassert("getLastError is null or doesn't match regex (" + regex + "): " + tojson(gle) + " :" +
                 _assertGleMsg(msg, gle));
    return gle;
};

sortDoc = function(doc) {
    if (doc == null || typeof doc != "object")
        return doc;
    if (Array.isArray(doc)) {
        var sortedArray = [];
        for (var i = 0; i < doc.length; i++)
            sortedArray.push(sortDoc(doc[i]));
        return sortedArray;
    }
    // Plain objects and documents read lazily from BSON (_bson) are
    // re-ordered; other values (ids, numbers, dates...) stay as they are.
    var proto = Object.getPrototypeOf(doc);
    if (!doc._bson && proto !== Object.prototype && proto !== null)
        return doc;
    var names = [];
    for (var name in doc)
        names.push(name);
    names.sort();
    var sorted = {};
    for (var j = 0; j < names.length; j++)
        sorted[names[j]] = sortDoc(doc[names[j]]);
    return sorted;
};
})();
