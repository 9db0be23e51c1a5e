#pragma once

#include <QVector>

#include <type_traits>

// A vector of count elements whose storage is left as allocated, for a caller
// that writes every element before the vector is read or handed on. A vector
// of count elements built the ordinary way writes every element once more
// (Qt value-initialises them), which for a scan of complex doubles costs as
// much as the work that then fills it.
//
// The storage is Qt's own array block, allocated as QVector allocates it, so
// the vector frees, detaches and shares it as any other. Only element types
// that need neither construction nor destruction qualify.
template <typename T>
QVector<T> uninitialisedVector(int count)
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "elements that are never constructed must need no construction");
    if (count <= 0)
        return QVector<T>();
    QTypedArrayData<T>* data =
        static_cast<QTypedArrayData<T>*>(QArrayData::allocate(sizeof(T), 64, size_t(count)));
    Q_CHECK_PTR(data);
    data->size = count;
    return QVector<T>(QArrayDataPointerRef<T>{data});
}
