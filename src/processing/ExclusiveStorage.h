#pragma once

#include "UninitialisedVector.h"

#include <QVector>

// Storage of count elements that the vector alone holds, for a caller that
// overwrites every element: the vector's own storage when nothing shares it
// and it has that length (no allocation, no copy), otherwise new storage
// (the old elements are neither copied, unlike a detach, nor initialised).
// Lets a buffer that is handed on and dropped again every scan be reused
// scan after scan.
template <typename T>
T* exclusiveStorage(QVector<T>& vector, int count)
{
    if (vector.size() != count || !vector.isDetached())
        vector = uninitialisedVector<T>(count);
    return vector.data();
}
