// The shell-helper scripts compiled into the program: the texts of
// src/telvo/shell/*.js, each embedded at build time as a JSFile named after
// its file. assertJs and typesJs run in every scope; the other eight run, in
// the order of `connected`, when a scope is connected to a database
// (locally or to a server). The records are constant and safe to read from
// any thread.
#pragma once

#include "telvo/scripting/engine.h"

namespace telvo::shell_scripts {

extern const JSFile assertJs;
extern const JSFile typesJs;
extern const JSFile utilsJs;
extern const JSFile utilsShJs;
extern const JSFile dbJs;
extern const JSFile telvoJs;
extern const JSFile mrJs;
extern const JSFile queryJs;
extern const JSFile collectionJs;
extern const JSFile batchApiJs;

// The ten records in the order they are stored.
inline const JSFile* const all[] = {&assertJs, &typesJs, &utilsJs,  &utilsShJs,    &dbJs,
                                    &telvoJs,  &mrJs,    &queryJs, &collectionJs, &batchApiJs};
// The scripts of a connected scope in the order they run: batch_api before
// collection, which extends the collection class last.
inline const JSFile* const connected[] = {&utilsJs, &utilsShJs, &dbJs,       &telvoJs,
                                          &mrJs,    &queryJs,   &batchApiJs, &collectionJs};

}  // namespace telvo::shell_scripts
