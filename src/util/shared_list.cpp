// String lists shared by reference count between a group and the requests
// that copied it; the last holder frees the list.
#include "quib/util.h"
#include "util/raii.h"

extern "C" shared_string_list *alloc_shared_string_list(string_list *list) {
    auto *l = static_cast<shared_string_list *>(
        xmalloc(sizeof(shared_string_list), "alloc_shared_string_list(): 1"));
    if (!l) {
        free_string_list(list);
        return nullptr;
    }
    if (pthread_mutex_init(&l->lock, nullptr) != 0) {
        free_string_list(list);
        xfree(l);
        return nullptr;
    }
    quib::name_lock(&l->lock, quib::LockRank::shared_list);
    l->list = list;
    l->refs = 1;
    return l;
}

extern "C" shared_string_list *ref_shared_string_list(shared_string_list *l) {
    if (!l) return nullptr;
    quib::MutexGuard g(l->lock);
    l->refs++;
    return l;
}

extern "C" void unref_shared_string_list(shared_string_list *l) {
    if (!l) return;
    {
        quib::MutexGuard g(l->lock);
        if (--l->refs > 0) return;
    }
    // Last reference: nobody else can reach the object any more.
    pthread_mutex_destroy(&l->lock);
    quib::forget_lock(&l->lock);
    free_string_list(l->list);
    xfree(l);
}
