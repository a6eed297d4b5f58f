/*
 * Defines the one zero-initialised application record that the whole process shares.
 */
#include "libpal/env/g_app.h"

g_app_t g_app = {};
