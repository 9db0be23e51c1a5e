#pragma once

#include <QVector>
#include <memory>

// The library's spelling of its two most used container types: polymorphic
// objects travel through shared pointers, values through implicitly shared
// Qt vectors.
template <typename T>
struct CT
{
    using Ptr = std::shared_ptr<T>;
    using Vector = QVector<T>;
};
