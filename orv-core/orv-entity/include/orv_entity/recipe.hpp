#pragma once
// Stored recipes; their list row is orv_entity::setup::ModelSmall.

#include "orv_entity/recipe_table.hpp"
#include "orv_entity/setup.hpp"
