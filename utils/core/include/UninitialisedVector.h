#pragma once

#include <QVector>

#include <type_traits>

// A vector of count elements whose storage is left as allocated, for a caller
// that writes every element before the vector is read or handed on. A vector
// of count elements built the ordinary way writes every element once more
// (Qt value-initialises them), which for a scan of complex doubles costs as
// much as the work that then fills it.
//
// The storage is Qt's own array block, allocated through the same call as
// QVector's, so the vector frees, detaches and shares it as any other (Qt
// frees a block through its header whatever the alignment it was allocated
// with). The elements start on a 64-byte boundary, where QVector's own start
// 8 bytes off one: vector loops then never split a store across cache lines.
// Only element types that need neither construction nor destruction qualify.
template <typename T>
QVector<T> uninitialisedVector(int count)
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "elements that are never constructed must need no construction");
    if (count <= 0)
        return QVector<T>();
    constexpr size_t alignment = 64;
    static_assert(alignment >= alignof(T), "the elements' own alignment");
    QTypedArrayData<T>* data =
        static_cast<QTypedArrayData<T>*>(QArrayData::allocate(sizeof(T), alignment, size_t(count)));
    Q_CHECK_PTR(data);
    data->size = count;
    return QVector<T>(QArrayDataPointerRef<T>{data});
}
