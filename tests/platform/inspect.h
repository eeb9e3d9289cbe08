// Reads fields of a live handle object under its lock, for tests.
#pragma once

#include "platform/handles.h"

#include <gtest/gtest.h>

template <typename F>
auto inspect(HANDLE h, F f) {
    w32_object* o = obj_get(h);
    EXPECT_NE(o, nullptr);
    pthread_mutex_lock(&o->lock);
    auto r = f(o);
    pthread_mutex_unlock(&o->lock);
    obj_release(o);
    return r;
}
