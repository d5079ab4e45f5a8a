#pragma once
// Creates the database file when missing and brings its schema up to date.

#include <filesystem>

#include "orv_entity/db.hpp"

namespace orv_db {

// Every start: others' rights to the database's folder, the file and its
// journal removed (each change logged), the file (0600, its folder 0700) when
// missing, the ten tables, the added column and the four indexes of
// "recordable", each step logged under "orv_db". The error of creating the file or of connecting is given back:
// start-up cannot go on then (the entry point ends the process).
orv_entity::DbStatus create_or_migrate(const std::filesystem::path& database_path);

}  // namespace orv_db
