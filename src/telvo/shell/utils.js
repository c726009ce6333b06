// The shell's general helpers: printing of results, comparison, the thread
// classes (where the scope has thread support), test-suite support (in
// scopes that can load files), prompts, the shell commands, pseudo-random
// numbers, distances and the replica-set helper rs. Run first of the
// scripts of a connected scope.

__quiet = false;
__magicNoPrint = {__magicNoPrint: 1111};
__callLastError = false;
_verboseShell = false;
if (typeof TestData == "undefined")
    TestData = undefined;
_jsTestOptions = {enableTestCommands: true};
if (typeof _useWriteCommandsDefault == "undefined") {
    _useWriteCommandsDefault = function() {
        return false;
    };
}

chatty = function(s) {
    if (!__quiet)
        print(s);
};

reconnect = function(db) {
    assert.soon(function() {
        try {
            db.runCommand({ping: 1});
            return true;
        } catch (x) {
            return false;
        }
    });
};

friendlyEqual = function(a, b) {
    if (a == b)
        return true;
    a = tojson(a, false, true);
    b = tojson(b, false, true);
    if (a == b)
        return true;
    var clean = function(s) {
        return s.replace(/NumberInt\((-?\d+)\)/g, "$1");
    };
    return clean(a) == clean(b);
};

printStackTrace = function() {
    try {
        throw new Error("Printing Stack Trace");
    } catch (e) {
        print(e.stack);
    }
};

setVerboseShell = function(value) {
    if (value == undefined)
        value = true;
    _verboseShell = value;
};

argumentsToArray = function(a) {
    return Array.prototype.slice.call(a);
};

_barFormat = function(data, width) {
    width = width || 70;
    var res = "[";
    var used = 0;
    for (var i = 0; i < data.length; i++) {
        var count = Math.min(Math.round(data[i][0] * width), width - used);
        for (var j = 0; j < count; j++)
            res += data[i][1];
        used += count;
    }
    for (; used < width; used++)
        res += " ";
    return res + "]";
};

compare = function(l, r) {
    return l == r ? 0 : (l < r ? -1 : 1);
};

compareOn = function(field) {
    return function(l, r) {
        return compare(l[field], r[field]);
    };
};

shellPrint = function(x) {
    it = x;
    if (x != undefined)
        shellPrintHelper(x);
    if (typeof db != "undefined" && db) {
        var e = db.getPrevError();
        if (e.err) {
            if (e.nPrev <= 1)
                print("error on last call: " + tojson(e.err));
            else
                print("an error " + tojson(e.err) + " occurred " + e.nPrev +
                      " operations back in the command invocation");
        }
        db.resetError();
    }
};

shellPrintHelper = function(x) {
    if (typeof x == "undefined") {
        if (__callLastError && typeof db != "undefined" && db && db.getTelvo &&
            !db.getTelvo().useWriteCommands()) {
            __callLastError = false;
            var err = db.getLastError(1);
            if (err != null)
                print(err);
        }
        return;
    }
    if (x == __magicNoPrint)
        return;
    if (x == null) {
        print("null");
        return;
    }
    if (typeof x != "object")
        return print(x);
    if (typeof x.shellPrint == "function")
        return x.shellPrint();
    if (typeof x.tojson == "function")
        print(x.tojson());
    else
        print(tojson(x));
};

if (typeof _threadInject != "undefined") {
    Thread = function() {
        this.init.apply(this, arguments);
    };
    _threadInject(Thread.prototype);

    ScopedThread = function() {
        this.init.apply(this, arguments);
    };
    ScopedThread.prototype = new Thread(function() {});
    _scopedThreadInject(ScopedThread.prototype);

    fork = function() {
        var t = new Thread(function() {});
        Thread.apply(t, arguments);
        return t;
    };

    EventGenerator = function(me, collectionName, mean, host) {
        this.mean = mean;
        if (host == undefined)
            host = db.getTelvo().host;
        this.events = new Array(me, collectionName, host);
    };

    EventGenerator.prototype._add = function(action) {
        this.events.push([Random.genExp(this.mean), action]);
    };

    EventGenerator.prototype.addInsert = function(obj) {
        this._add("t.insert( " + tojson(obj) + " )");
    };

    EventGenerator.prototype.addRemove = function(obj) {
        this._add("t.remove( " + tojson(obj) + " )");
    };

    EventGenerator.prototype.addUpdate = function(objOld, objNew) {
        this._add("t.update( " + tojson(objOld) + ", " + tojson(objNew) + " )");
    };

    EventGenerator.prototype.addCheckCount = function(count, query, shouldPrint, checkQuery) {
        query = query || {};
        shouldPrint = shouldPrint || false;
        checkQuery = checkQuery || false;
        var action = "assert.eq( " + count + ", t.count( " + tojson(query) + " ) );";
        if (checkQuery)
            action += " assert.eq( " + count + ", t.find( " + tojson(query) + " ).toArray().length );";
        if (shouldPrint)
            action += " print( me + ' ' + " + count + " );";
        this._add(action);
    };

    EventGenerator.prototype.getEvents = function() {
        return this.events;
    };

    EventGenerator.dispatch = function() {
        var args = argumentsToArray(arguments);
        var me = args.shift();
        var collectionName = args.shift();
        var host = args.shift();
        var m = new Telvo(host);
        var t = m.getDB("test")[collectionName];
        for (var i in args) {
            sleep(args[i][0]);
            eval(args[i][1]);
        }
    };

    ParallelTester = function() {
        this.params = new Array();
    };

    ParallelTester.prototype.add = function(fun, args) {
        args = args || [];
        args.unshift(fun);
        this.params.push(args);
    };

    ParallelTester.prototype.run = function(msg, newScopes) {
        newScopes = newScopes || false;
        assert.parallelTests(this.params, msg, newScopes);
    };

    ParallelTester.createJstestsLists = function(n) {
        var params = new Array();
        for (var i = 0; i < n; ++i)
            params.push([]);

        var makeKeys = function(a) {
            var ret = {};
            for (var i in a)
                ret[a[i]] = 1;
            return ret;
        };

        var skipTests = makeKeys([
            "jstests/dbadmin.js", "jstests/repair.js", "jstests/cursor8.js", "jstests/recstore.js",
            "jstests/extent.js", "jstests/indexb.js", "jstests/profile1.js", "jstests/profile3.js",
            "jstests/profile4.js", "jstests/mr3.js", "jstests/indexh.js", "jstests/apitest_db.js",
            "jstests/evalb.js", "jstests/evald.js", "jstests/evalf.js", "jstests/killop.js",
            "jstests/run_program1.js", "jstests/notablescan.js", "jstests/drop2.js", "jstests/dropdb_race.js",
            "jstests/fsync2.js", "jstests/bench_test1.js", "jstests/padding.js", "jstests/queryoptimizera.js",
            "jstests/loglong.js", "jstests/connections_opened.js", "jstests/opcounters.js",
            "jstests/currentop.js", "jstests/set_param1.js", "jstests/geo_update_btree2.js"
        ]);
        var serialTestsArr = [
            "jstests/fsync.js", "jstests/auth1.js", "jstests/connection_status.js",
            "jstests/validate_user_documents.js"
        ];
        var serialTests = makeKeys(serialTestsArr);

        params[0] = Array.shuffle(serialTestsArr.slice());
        var files = Array.shuffle(listFiles("jstests"));
        var i = 0;
        files.forEach(function(x) {
            if ((/[\/\\]_/.test(x.name)) || (!/\.js$/.test(x.name)) || (x.name in skipTests) ||
                (x.name in serialTests)) {
                print(" >>>>>>>>>>>>>>> skipping " + x.name);
                return;
            }
            params[i % n].push(x.name);
            ++i;
        });
        for (var j in params)
            params[j].unshift(j);
        return params;
    };

    ParallelTester.fileTester = function() {
        var args = argumentsToArray(arguments);
        var suite = args.shift();
        args.forEach(function(x) {
            print("         S" + suite + " Test : " + x + " ...");
            var time = Date.timeFunc(function() {
                load(x);
            }, 1);
            print("         S" + suite + " Test : " + x + " " + time + "ms");
        });
    };

    assert.parallelTests = function(params, msg, newScopes) {
        newScopes = newScopes || false;
        var wrapper = function(fun, argv) {
            eval("var z = function() {" +
                 "var __parallelTests__fun = " + fun.toString() + ";" +
                 "var __parallelTests__argv = " + tojson(argv) + ";" +
                 "var __parallelTests__passed = false;" +
                 "try {" +
                 "    __parallelTests__fun.apply( 0, __parallelTests__argv );" +
                 "    __parallelTests__passed = true;" +
                 "} catch ( e ) {" +
                 "    print( '********** Parallel Test FAILED: ' + tojson(e) );" +
                 "}" +
                 "return __parallelTests__passed;" +
                 "}");
            return z;
        };
        var runners = new Array();
        for (var i in params) {
            var param = params[i];
            var test = param.shift();
            var t;
            if (newScopes)
                t = new ScopedThread(wrapper(test, param));
            else
                t = new Thread(wrapper(test, param));
            runners.push(t);
        }
        runners.forEach(function(x) {
            x.start();
        });
        var nFailed = 0;
        runners.forEach(function(x) {
            if (!x.returnData())
                ++nFailed;
        });
        assert.eq(0, nFailed, msg);
    };
}

// The test-suite helpers belong to the shell that runs tests: only scopes
// that can load files (the shell's own) get them. Server-side scopes never
// can, so no script sent to a server reaches the test options or the helper
// that creates a superuser. The options name the key file but never carry
// its contents, whatever the test data hands over: key material stays out
// of what scripts pass around and print.
if (typeof load == "function") {
    jsTestName = function() {
        if (TestData)
            return TestData.testName;
        return "__unknown_name__";
    };

    jsTestFile = function() {
        if (TestData)
            return TestData.testFile;
        return "__unknown_file__";
    };

    jsTestPath = function() {
        if (TestData)
            return TestData.testPath;
        return "__unknown_path__";
    };

    jsTestOptions = function() {
        if (TestData) {
            // The admin password comes from the test data only: there is no
            // built-in one.
            return Object.merge(_jsTestOptions, {
                setParameters: TestData.setParameters,
                noJournal: TestData.noJournal,
                noJournalPrealloc: TestData.noJournalPrealloc,
                auth: TestData.auth,
                keyFile: TestData.keyFile,
                authUser: "__system",
                authMechanism: TestData.authMechanism,
                adminUser: TestData.adminUser || "admin",
                adminPassword: TestData.adminPassword,
                useSSL: TestData.useSSL,
                useX509: TestData.useX509
            });
        }
        return _jsTestOptions;
    };

    setJsTestOption = function(name, value) {
        _jsTestOptions[name] = value;
    };

    jsTestLog = function(msg) {
        print("\n\n----\n" + msg + "\n----\n\n");
    };

    jsTest = {};
    jsTest.name = jsTestName;
    jsTest.file = jsTestFile;
    jsTest.path = jsTestPath;
    jsTest.options = jsTestOptions;
    jsTest.setOption = setJsTestOption;
    jsTest.log = jsTestLog;
    jsTest.readOnlyUserRoles = ["read"];
    jsTest.basicUserRoles = ["dbOwner"];
    jsTest.adminUserRoles = ["root"];

    jsTest.dir = function() {
        return jsTestFile().replace(/\/[^\/]+$/, "");
    };

    jsTest.randomize = function(seed) {
        if (seed == undefined)
            seed = new Date().getTime();
        Random.srand(seed);
        print("Random seed for test : " + seed);
    };

    jsTest.addAuth = function(conn) {
        var password = jsTestOptions().adminPassword;
        // A superuser is made only with a password the test data chose.
        if (!password)
            throw Error("jsTest.addAuth needs an admin password in the test data (TestData.adminPassword)");
        var localconn = conn;
        if (localconn.host.indexOf("localhost") != 0) {
            print("Getting locahost connection instead of " + conn + " to add first admin user");
            var hosts = conn.host.split(",");
            for (var i = 0; i < hosts.length; i++)
                hosts[i] = "localhost:" + hosts[i].split(":")[1];
            localconn = new Telvo(hosts.join(","));
        }
        print("Adding admin user on connection: " + localconn);
        return localconn.getDB("admin").createUser(
            {user: jsTestOptions().adminUser, pwd: password, roles: ["__system"]}, {w: "majority", wtimeout: 60000});
    };

    jsTest.authenticate = function(conn) {
        if (conn._skipAuth || (!jsTestOptions().auth && !jsTestOptions().keyFile && !jsTestOptions().useX509))
            return true;
        try {
            assert.soon(function() {
                if (conn.authenticated)
                    return true;
                var user = jsTestOptions().adminUser;
                var password = jsTestOptions().adminPassword;
                print("Authenticating as user " + user + " on database admin with mechanism " +
                      DB.prototype._defaultAuthenticationMechanism + " on connection: " + conn);
                conn.authenticated = conn.getDB("admin").auth({user: user, pwd: password});
                return conn.authenticated;
            }, "Authenticating connection: " + conn, 5000, 1000);
        } catch (e) {
            print("Caught exception while authenticating connection: " + tojson(e));
            conn.authenticated = false;
        }
        return conn.authenticated;
    };

    jsTest.authenticateNodes = function(nodes) {
        assert.soon(function() {
            for (var i = 0; i < nodes.length; i++) {
                // Arbiters (state 7) hold no users.
                var status = nodes[i].getDB("admin").runCommand({replSetGetStatus: 1});
                if (status.myState == 7)
                    continue;
                if (!jsTest.authenticate(nodes[i]))
                    return false;
            }
            return true;
        }, "Authenticate to nodes: " + nodes, 30000);
    };

    jsTest.isTelvos = function(conn) {
        return conn.getDB("admin").isMaster().msg == "isdbgrid";
    };
}

replSetMemberStatePrompt = function() {
    var state = "";
    var stateInfo = db.getSiblingDB("admin").runCommand({replSetGetStatus: 1, forShell: 1});
    if (stateInfo.ok) {
        for (var i in stateInfo.members) {
            if (stateInfo.members[i].self) {
                state = stateInfo.members[i].stateStr;
                break;
            }
        }
        if (!state)
            state = stateInfo.myState;
        state = "" + stateInfo.set + ":" + state;
    } else {
        var info = stateInfo.info;
        if (info && info.length < 20)
            state = info;
        else
            throw "Failed:" + info;
    }
    return state + "> ";
};

isMasterStatePrompt = function() {
    var state = "";
    var isMaster = db.isMaster({forShell: 1});
    if (isMaster.ok) {
        var role = "";
        if (isMaster.msg == "isdbgrid")
            role = "telvos";
        if (isMaster.setName) {
            if (isMaster.ismaster)
                role = "PRIMARY";
            else if (isMaster.secondary)
                role = "SECONDARY";
            else if (isMaster.arbiterOnly)
                role = "ARBITER";
            else
                role = "OTHER";
            state = isMaster.setName + ":";
        }
        state = state + role;
    } else {
        throw "Failed: " + tojson(isMaster);
    }
    return state + "> ";
};

defaultPrompt = function() {
    var status = db.getTelvo().authStatus;
    try {
        if (status == undefined || status.replSetGetStatus) {
            try {
                var prompt = replSetMemberStatePrompt();
                db.getTelvo().authStatus = {replSetGetStatus: true, isMaster: true};
                return prompt;
            } catch (e) {
                // Not a replica set member, or not allowed to ask.
            }
        }
        if (status == undefined || status.isMaster) {
            try {
                var masterPrompt = isMasterStatePrompt();
                db.getTelvo().authStatus = {replSetGetStatus: false, isMaster: true};
                return masterPrompt;
            } catch (e) {
                db.getTelvo().authStatus = {authRequired: true, replSetGetStatus: false, isMaster: false};
            }
        }
    } catch (ex) {
        printjson(ex);
    }
    return "> ";
};

shellAutocomplete = function(prefix) {
    var a = [];
    try {
        var universalMethods = ["constructor", "toString", "toLocaleString", "valueOf", "hasOwnProperty",
                                "propertyIsEnumerable"];
        var builtinMethods = {};
        builtinMethods[Array] = "length concat join pop push reverse shift slice sort splice unshift indexOf " +
                                "lastIndexOf every filter forEach map some isArray reduce reduceRight";
        builtinMethods[Boolean] = "";
        builtinMethods[Date] = "getDate getDay getFullYear getHours getMilliseconds getMinutes getMonth " +
                               "getSeconds getTime getTimezoneOffset getUTCDate getUTCDay getUTCFullYear " +
                               "getUTCHours getUTCMilliseconds getUTCMinutes getUTCMonth getUTCSeconds getYear " +
                               "parse setDate setFullYear setHours setMilliseconds setMinutes setMonth " +
                               "setSeconds setTime setUTCDate setUTCFullYear setUTCHours setUTCMilliseconds " +
                               "setUTCMinutes setUTCMonth setUTCSeconds setYear toDateString toGMTString " +
                               "toISOString toLocaleDateString toLocaleTimeString toTimeString toUTCString UTC now";
        builtinMethods[Math] = "E LN2 LN10 LOG2E LOG10E PI SQRT1_2 SQRT2 abs acos asin atan atan2 ceil cos exp " +
                               "floor log max min pow random round sin sqrt tan";
        builtinMethods[Number] = "MAX_VALUE MIN_VALUE NEGATIVE_INFINITY POSITIVE_INFINITY toExponential toFixed " +
                                 "toPrecision";
        builtinMethods[RegExp] = "global ignoreCase lastIndex multiline source compile exec test";
        builtinMethods[String] = "length charAt charCodeAt concat fromCharCode indexOf lastIndexOf match replace " +
                                 "search slice split substr substring toLowerCase toUpperCase trim trimLeft trimRight";
        builtinMethods[Function] = "call apply bind";
        builtinMethods[Object] = "bsonsize";
        if (typeof Telvo != "undefined")
            builtinMethods[Telvo] = "find update insert remove";
        if (typeof BinData != "undefined")
            builtinMethods[BinData] = "hex base64 length subtype";

        var extraGlobals = ["Infinity", "NaN", "undefined", "null", "true", "false", "decodeURI",
                            "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape", "eval", "isFinite",
                            "isNaN", "parseFloat", "parseInt", "unescape", "Array", "Boolean", "Date", "Math",
                            "Number", "RegExp", "String", "print", "load", "gc", "version"];

        var isPrivate = function(name) {
            if (shellAutocomplete.showPrivate)
                return false;
            if (name == "_id")
                return false;
            if (name[0] == "_")
                return true;
            if (name[name.length - 1] == "_")
                return true;
            return false;
        };

        var customComplete = function(obj) {
            try {
                if (obj.__proto__.constructor.autocomplete) {
                    var ret = obj.constructor.autocomplete(obj);
                    if (ret.constructor != Array) {
                        print("\nautocompleters must return real Arrays");
                        return [];
                    }
                    return ret;
                }
                return [];
            } catch (e) {
                return [];
            }
        };

        var worker = function(prefix) {
            var global = (function() {
                return this;
            }).call();
            var curObj = global;
            var parts = prefix.split(".");
            for (var p = 0; p < parts.length - 1; p++) {
                curObj = curObj[parts[p]];
                if (curObj == null)
                    return [];
            }
            var lastPrefix = parts[parts.length - 1] || "";
            var lowerPrefix = lastPrefix.toLowerCase();
            var beginning = parts.slice(0, parts.length - 1).join(".");
            if (beginning.length)
                beginning += ".";

            var possibilities = new Array().concat(universalMethods, Object.keySet(curObj),
                                                   Object.keySet(curObj.__proto__),
                                                   builtinMethods[curObj] || [], customComplete(curObj));
            if (typeof builtinMethods[curObj] == "string")
                possibilities = possibilities.concat(builtinMethods[curObj].split(" "));
            if (typeof builtinMethods[curObj.constructor] == "string")
                possibilities = possibilities.concat(builtinMethods[curObj.constructor].split(" "));
            if (curObj == global)
                possibilities = possibilities.concat(extraGlobals);

            var ret = [];
            for (var i = 0; i < possibilities.length; i++) {
                var p = possibilities[i];
                if (typeof curObj[p] == "undefined" && curObj != global)
                    continue;
                if (p.length == 0 || p.length < lastPrefix.length)
                    continue;
                if (lastPrefix[0] != "_" && isPrivate(p))
                    continue;
                if (p.match(/^[0-9]+$/))
                    continue;
                if (p.substr(0, lastPrefix.length).toLowerCase() != lowerPrefix)
                    continue;
                var completion = beginning + p;
                if (curObj[p] && curObj[p].constructor == Function && p != "constructor")
                    completion += "(";
                ret.push(completion);
            }
            return ret;
        };

        var seen = {};
        worker(prefix).sort().forEach(function(x) {
            if (!seen[x]) {
                seen[x] = true;
                a.push(x);
            }
        });
    } catch (ex) {
        print("exception during autocomplete: " + tojson(ex.message));
        a = [];
    }
    __autocomplete__ = a;
};

shellAutocomplete.showPrivate = false;

shellHelper = function(command, rest, shouldPrint) {
    command = command.trim();
    var args = rest.trim().replace(/;$/, "").split(/\s+/);
    if (!shellHelper[command])
        throw "no command [" + command + "]";
    var res = shellHelper[command].apply(null, args);
    if (shouldPrint)
        shellPrintHelper(res);
    return res;
};

shellHelper.use = function(dbname) {
    var s = "" + dbname;
    if (s == "") {
        print("bad use parameter");
        return;
    }
    db = db.getTelvo().getDB(dbname);
    print("switched to db " + db.getName());
};

shellHelper.set = function(str) {
    if (str == "") {
        print("bad use parameter");
        return;
    }
    var tokens = str.split(" ");
    var param = tokens[0];
    var value = tokens[1];
    if (value == undefined)
        value = true;
    if (value == "true")
        value = true;
    if (value == "false")
        value = false;
    if (param == "verbose")
        _verboseShell = value;
    print("set " + param + " to " + value);
};

shellHelper.it = function() {
    if (typeof ___it___ == "undefined" || ___it___ == null) {
        print("no cursor");
        return;
    }
    shellPrintHelper(___it___);
};

shellHelper.show = function(what) {
    assert(typeof what == "string");
    var args = what.split(/\s+/);
    what = args[0];
    args = args.splice(1);

    if (what == "profile") {
        if (db.system.profile.count() == 0) {
            print("db.system.profile is empty");
            print("Use db.setProfilingLevel(2) will enable profiling");
            print("Use db.system.profile.find() to show raw profile entries");
        } else {
            print();
            db.system.profile.find({millis: {$gt: 0}}).sort({$natural: -1}).limit(5).forEach(function(x) {
                print("" + x.op + "\t" + x.ns + " " + x.millis + "ms " + String(x.ts).substring(0, 24));
                var l = "";
                for (var z in x) {
                    if (z == "op" || z == "ns" || z == "millis" || z == "ts")
                        continue;
                    var val = x[z];
                    var mytype = typeof val;
                    if (mytype == "string" || mytype == "number")
                        l += z + ":" + val + " ";
                    else if (mytype == "object")
                        l += z + ":" + tojson(val) + " ";
                    else if (mytype == "boolean")
                        l += z + " ";
                    else
                        l += z + ":" + val + " ";
                }
                print(l);
                print("\n");
            });
        }
        return "";
    }

    if (what == "users") {
        db.getUsers().forEach(printjson);
        return "";
    }

    if (what == "roles") {
        db.getRoles({showBuiltinRoles: true}).forEach(printjson);
        return "";
    }

    if (what == "collections" || what == "tables") {
        db.getCollectionNames().forEach(function(x) {
            print(x);
        });
        return "";
    }

    if (what == "dbs" || what == "databases") {
        var dbs = db.getTelvo().getDBs();
        var dbinfo = [];
        var maxNameLength = 0;
        var maxGbDigits = 0;
        dbs.databases.forEach(function(x) {
            var sizeStr = (x.sizeOnDisk / 1024 / 1024 / 1024).toFixed(3);
            var nameLength = x.name.length;
            var gbDigits = sizeStr.indexOf(".");
            if (nameLength > maxNameLength)
                maxNameLength = nameLength;
            if (gbDigits > maxGbDigits)
                maxGbDigits = gbDigits;
            dbinfo.push({name: x.name, size: x.sizeOnDisk, size_str: sizeStr, name_size: nameLength,
                         gb_digits: gbDigits});
        });
        dbinfo.sort(compareOn("name"));
        dbinfo.forEach(function(x) {
            var namePadding = maxNameLength - x.name_size;
            var sizePadding = maxGbDigits - x.gb_digits;
            var padding = Array(namePadding + sizePadding + 3).join(" ");
            if (x.size > 1)
                print(x.name + padding + x.size_str + "GB");
            else
                print(x.name + padding + "(empty)");
        });
        return "";
    }

    if (what == "log") {
        var n = "global";
        if (args.length > 0)
            n = args[0];
        var res = db.adminCommand({getLog: n});
        if (!res.ok) {
            print("Error while trying to show " + n + " log: " + res.errmsg);
            return "";
        }
        for (var i = 0; i < res.log.length; i++)
            print(res.log[i]);
        return "";
    }

    if (what == "logs") {
        var logs = db.adminCommand({getLog: "*"});
        if (!logs.ok) {
            print("Error while trying to show logs: " + logs.errmsg);
            return "";
        }
        for (var j = 0; j < logs.names.length; j++)
            print(logs.names[j]);
        return "";
    }

    if (what == "startupWarnings") {
        var dbDeclared, ex;
        try {
            dbDeclared = !!db;
        } catch (ex) {
            dbDeclared = false;
        }
        if (dbDeclared) {
            var warnings = db.adminCommand({getLog: "startupWarnings"});
            if (warnings.ok && warnings.log && warnings.log.length > 0) {
                print("Server has startup warnings: ");
                for (var w = 0; w < warnings.log.length; w++)
                    print(warnings.log[w]);
            }
            // A server without the command, or a user not allowed to run
            // it, shows nothing.
        } else {
            print("Cannot show startupWarnings, \"db\" is not set");
        }
        return "";
    }

    throw "don't know how to show [" + what + "]";
};

shellHelper.help = function(x) {
    if (x == "mr") {
        print("\nSee also the server's map-reduce command");
        print("\nfunction mapf() {");
        print("  // 'this' holds the current document to inspect");
        print("  emit(key, value);");
        print("}");
        print("\nfunction reducef(key,value_array) {");
        print("  return reduced_value;");
        print("}");
        print("\ndb.mycollection.mapReduce(mapf, reducef[, options])");
        print("\noptions");
        print("{[query : <query filter object>]");
        print(" [, sort : <sort the query.  useful for optimization>]");
        print(" [, limit : <number of objects to return from collection>]");
        print(" [, out : <output-collection name>]");
        print(" [, keeptemp: <true|false>]");
        print(" [, finalize : <finalizefunction>]");
        print(" [, scope : <object where fields go into javascript global scope >]");
        print(" [, verbose : true]}\n");
        return;
    } else if (x == "connect") {
        print("\nNormally one specifies the server on the telvo shell command line.  Run telvo --help to see those options.");
        print("Additional connections may be opened:\n");
        print("    var x = new Telvo('host[:port]');");
        print("    var mydb = x.getDB('mydb');");
        print("  or");
        print("    var mydb = connect('host[:port]/mydb');");
        print("\nNote: the REPL prompt only auto-reports getLastError() for the shell command line connection.\n");
        return;
    } else if (x == "keys") {
        print("Tab completion and command history is available at the command prompt.\n");
        print("Some emacs keystrokes are available too:");
        print("  Ctrl-A start of line");
        print("  Ctrl-E end of line");
        print("  Ctrl-K del to end of line");
        print("\nMulti-line commands");
        print("You can enter a multi line javascript expression.  If parens, braces, etc. are not closed, you will see a new line ");
        print("beginning with '...' characters.  Type the rest of your expression.  Press Ctrl-C to abort the data entry if you");
        print("get stuck.\n");
    } else if (x == "misc") {
        print("\tb = new BinData(subtype,base64str)  create a BSON BinData value");
        print("\tb.subtype()                         the BinData subtype (0..255)");
        print("\tb.length()                          length of the BinData data in bytes");
        print("\tb.hex()                             the data as a hex encoded string");
        print("\tb.base64()                          the data as a base 64 encoded string");
        print("\tb.toString()");
        print();
        print("\tb = HexData(subtype,hexstr)         create a BSON BinData value from a hex string");
        print("\tb = UUID(hexstr)                    create a BSON BinData value of UUID subtype");
        print("\tb = MD5(hexstr)                     create a BSON BinData value of MD5 subtype");
        print("\t\"hexstr\"                            string, sequence of hex characters (no 0x prefix)");
        print();
        print("\to = new ObjectId()                  create a new ObjectId");
        print("\to.getTimestamp()                    return timestamp derived from first 32 bits of the OID");
        print("\to.isObjectId");
        print("\to.toString()");
        print("\to.equals(otherid)");
        print();
        print("\td = ISODate()                       like Date() but behaves more intuitively when used");
        print("\td = ISODate('YYYY-MM-DD hh:mm:ss')    without an explicit \"new \" prefix on construction");
        return;
    } else if (x == "admin") {
        print("\tls([path])                      list files");
        print("\tpwd()                           returns current directory");
        print("\tlistFiles([path])               returns file list");
        print("\thostname()                      returns name of this host");
        print("\tcat(fname)                      returns contents of text file as a string");
        print("\tremoveFile(f)                   delete a file or directory");
        print("\tload(jsfilename)                load and execute a .js file");
        print("\trun(program[, args...])         spawn a program and wait for its completion");
        print("\trunProgram(program[, args...])  same as run(), above");
        print("\tsleep(m)                        sleep m milliseconds");
        print("\tgetMemInfo()                    diagnostic");
        return;
    } else if (x == "test") {
        print("\tstartTelvodEmpty(args)        DELETES DATA DIR and then starts telvod");
        print("\t                              returns a connection to the new server");
        return;
    } else if (x == "") {
        print("\t" + "db.help()                    help on db methods");
        print("\t" + "db.mycoll.help()             help on collection methods");
        print("\t" + "sh.help()                    sharding helpers");
        print("\t" + "rs.help()                    replica set helpers");
        print("\t" + "help admin                   administrative help");
        print("\t" + "help connect                 connecting to a db help");
        print("\t" + "help keys                    key shortcuts");
        print("\t" + "help misc                    misc things to know");
        print("\t" + "help mr                      mapreduce");
        print();
        print("\t" + "show dbs                     show database names");
        print("\t" + "show collections             show collections in current database");
        print("\t" + "show users                   show users in current database");
        print("\t" + "show profile                 show most recent system.profile entries with time >= 1ms");
        print("\t" + "show logs                    show the accessible logger names");
        print("\t" + "show log [name]              prints out the last segment of log in memory, 'global' is default");
        print("\t" + "use <db_name>                set current database");
        print("\t" + "db.foo.find()                list objects in collection foo");
        print("\t" + "db.foo.find( { a : 1 } )     list objects in foo where a == 1");
        print("\t" + "it                           result of the last line evaluated; use to further iterate");
        print("\t" + "DBQuery.shellBatchSize = x   set default number of items to display on shell");
        print("\t" + "exit                         quit the telvo shell");
    } else {
        print("unknown help option");
    }
};

help = shellHelper.help;

Math.sigFig = function(x, N) {
    if (!N)
        N = 3;
    if (x == 0)
        return 0;
    var digits = N - Math.ceil(Math.log(Math.abs(x)) / Math.LN10);
    if (digits >= 0) {
        var up = Math.pow(10, digits);
        return Math.round(x * up) / up;
    }
    var down = Math.pow(10, -digits);
    return Math.round(x / down) * down;
};

Random = function() {};

Random.srand = function(s) {
    _srand(s);
};

Random.rand = function() {
    return _rand();
};

Random.randInt = function(n) {
    return Math.floor(Random.rand() * n);
};

Random.setRandomSeed = function(s) {
    s = s || new Date().getTime();
    print("setting random seed: " + s);
    Random.srand(s);
};

Random.genExp = function(mean) {
    var r = Random.rand();
    if (r == 0) {
        r = Random.rand();
        if (r == 0)
            r = 0.000001;
    }
    return -Math.log(r) * mean;
};

Random.genNormal = function(mean, standardDeviation) {
    var x, y, s;
    do {
        x = Random.rand() * 2 - 1;
        y = Random.rand() * 2 - 1;
        s = x * x + y * y;
    } while (s >= 1 || s == 0);
    return mean + standardDeviation * x * Math.sqrt(-2 * Math.log(s) / s);
};

Geo = {};

(function() {
// The first two property values of a point.
function coordsOf(point) {
    var coords = [];
    for (var k in point) {
        coords.push(point[k]);
        if (coords.length == 2)
            break;
    }
    return coords;
}

Geo.distance = function(a, b) {
    var ac = coordsOf(a);
    var bc = coordsOf(b);
    var dx = ac[0] - bc[0];
    var dy = ac[1] - bc[1];
    return Math.sqrt(dx * dx + dy * dy);
};

Geo.sphereDistance = function(a, b) {
    var ac = coordsOf(a);
    var bc = coordsOf(b);
    var toRad = Math.PI / 180;
    var ax = ac[0] * toRad, ay = ac[1] * toRad;
    var bx = bc[0] * toRad, by = bc[1] * toRad;
    var sinAX = Math.sin(ax), cosAX = Math.cos(ax), sinAY = Math.sin(ay), cosAY = Math.cos(ay);
    var sinBX = Math.sin(bx), cosBX = Math.cos(bx), sinBY = Math.sin(by), cosBY = Math.cos(by);
    var crossProduct = cosAY * cosAX * cosBY * cosBX + cosAY * sinAX * cosBY * sinBX + sinAY * sinBY;
    if (crossProduct >= 1 || crossProduct <= -1) {
        // Rounding can carry the product just past its range.
        assert(Math.abs(crossProduct) - 1 < 1e-6);
        return crossProduct > 0 ? 0 : Math.PI;
    }
    return Math.acos(crossProduct);
};
})();

rs = function() {
    return "try rs.help()";
};

rs.help = function() {
    print("\trs.status()                     { replSetGetStatus : 1 } checks repl set status");
    print("\trs.initiate()                   { replSetInitiate : null } initiates set with default settings");
    print("\trs.initiate(cfg)                { replSetInitiate : cfg } initiates set with configuration cfg");
    print("\trs.conf()                       get the current configuration object from local.system.replset");
    print("\trs.reconfig(cfg)                updates the configuration of a running replica set with cfg (disconnects)");
    print("\trs.add(hostportstr)             add a new member to the set with default attributes (disconnects)");
    print("\trs.add(membercfgobj)            add a new member to the set with extra attributes (disconnects)");
    print("\trs.addArb(hostportstr)          add a new member which is arbiterOnly:true (disconnects)");
    print("\trs.stepDown([secs])             step down as primary (momentarily) (disconnects)");
    print("\trs.syncFrom(hostportstr)        make a secondary to sync from the given member");
    print("\trs.freeze(secs)                 make a node ineligible to become primary for the time specified");
    print("\trs.remove(hostportstr)          remove a host from the replica set (disconnects)");
    print("\trs.slaveOk()                    shorthand for db.getTelvo().setSlaveOk()");
    print();
    print("\trs.printReplicationInfo()       check oplog size and time range");
    print("\trs.printSlaveReplicationInfo()  check replica set members and replication lag");
    print("\tdb.isMaster()                   check who is primary");
    print();
    print("\treconfiguration helpers disconnect from the database so the shell will display");
    print("\tan error, even if the command succeeds.");
    return __magicNoPrint;
};

rs.slaveOk = function(value) {
    return db.getTelvo().setSlaveOk(value);
};

rs.status = function() {
    return db._adminCommand("replSetGetStatus");
};

rs.isMaster = function() {
    return db.isMaster();
};

rs.initiate = function(c) {
    return db._adminCommand({replSetInitiate: c});
};

rs.printSlaveReplicationInfo = function() {
    return db.printSlaveReplicationInfo();
};

rs.printReplicationInfo = function() {
    return db.printReplicationInfo();
};

rs._runCmd = function(c) {
    var res = null;
    try {
        res = db.adminCommand(c);
    } catch (e) {
        if (("" + e).indexOf("error doing query") >= 0) {
            // The set dropped the connection while it reconfigured.
            try {
                db.getLastErrorObj();
                print("reconnected to server after rs command (which is normal)");
            } catch (e2) {
                // The next command reconnects.
            }
        } else {
            print("shell got exception during repl set operation: " + e);
            print("in some circumstances, the primary steps down and closes connections on a reconfig");
        }
        return "";
    }
    return res;
};

rs.reconfig = function(cfg, options) {
    cfg.version = rs.conf().version + 1;
    var cmd = {replSetReconfig: cfg};
    for (var i in options)
        cmd[i] = options[i];
    return this._runCmd(cmd);
};

rs.add = function(hostport, arb) {
    var cfg = hostport;
    var local = db.getSisterDB("local");
    assert(local.system.replset.count() <= 1, "error: local.system.replset has unexpected contents");
    var c = local.system.replset.findOne();
    assert(c, "no config object retrievable from local.system.replset");
    c.version++;
    var max = 0;
    for (var i in c.members) {
        if (c.members[i]._id > max)
            max = c.members[i]._id;
    }
    if (isString(hostport)) {
        cfg = {_id: max + 1, host: hostport};
        if (arb)
            cfg.arbiterOnly = true;
    }
    c.members.push(cfg);
    return this._runCmd({replSetReconfig: c});
};

rs.syncFrom = function(host) {
    return db._adminCommand({replSetSyncFrom: host});
};

rs.stepDown = function(secs) {
    return db._adminCommand({replSetStepDown: (secs === undefined) ? 60 : secs});
};

rs.freeze = function(secs) {
    return db._adminCommand({replSetFreeze: secs});
};

rs.addArb = function(hn) {
    return this.add(hn, true);
};

rs.conf = function() {
    return db.getSisterDB("local").system.replset.findOne();
};

rs.config = function() {
    return rs.conf();
};

rs.remove = function(hn) {
    var local = db.getSisterDB("local");
    assert(local.system.replset.count() <= 1, "error: local.system.replset has unexpected contents");
    var c = local.system.replset.findOne();
    assert(c, "no config object retrievable from local.system.replset");
    c.version++;
    for (var i in c.members) {
        if (c.members[i].host == hn) {
            c.members.splice(i, 1);
            return db._adminCommand({replSetReconfig: c});
        }
    }
    return "error: couldn't find " + hn + " in " + tojson(c.members);
};

rs.debug = {};

rs.debug.nullLastOpWritten = function(primary, secondary) {
    var p = connect(primary + "/local");
    var s = connect(secondary + "/local");
    s.getTelvo().setSlaveOk();
    var secondToLast = s.oplog.rs.find().sort({$natural: -1}).limit(1).next();
    var last = p.runCommand({
        findAndModify: "oplog.rs",
        query: {ts: {$gt: secondToLast.ts}},
        sort: {$natural: 1},
        update: {$set: {op: "n"}}
    });
    if (!last.value.o || !last.value.o._id) {
        print("couldn't find an _id?");
    } else {
        last.value.o = {_id: last.value.o._id};
    }
    print("nulling out this op:");
    printjson(last);
};

rs.debug.getLastOpWritten = function(server) {
    var s = db.getSisterDB("local");
    if (server)
        s = connect(server + "/local");
    s.getTelvo().setSlaveOk();
    return s.oplog.rs.find().sort({$natural: -1}).limit(1).next();
};

_awaitRSHostViaRSMonitor = function(hostAddr, desiredState, rsName, timeout) {
    timeout = timeout || 60 * 1000;
    if (desiredState == undefined)
        desiredState = {ok: true};
    print("Awaiting " + hostAddr + " to be " + tojson(desiredState) + " in " + " rs " + rsName);
    var tests = 0;
    assert.soon(function() {
        var stats = _replMonitorStats(rsName);
        if (tests++ % 10 == 0)
            printjson(stats);
        for (var i = 0; i < stats.length; i++) {
            var node = stats[i];
            if (node.addr !== hostAddr)
                continue;
            var stateReached = true;
            for (var prop in desiredState) {
                if (isObject(desiredState[prop])) {
                    if (!friendlyEqual(sortDoc(desiredState[prop]), sortDoc(node[prop]))) {
                        stateReached = false;
                        break;
                    }
                } else if (node[prop] !== desiredState[prop]) {
                    stateReached = false;
                    break;
                }
            }
            if (stateReached) {
                printjson(stats);
                return true;
            }
        }
        return false;
    }, "timed out waiting for replica set member: " + hostAddr, timeout);
};
