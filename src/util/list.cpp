// Locked FIFO of pointers handed between the memory reclamation passes.
#include "quib/util.h"
#include "util/raii.h"

using quib::MutexGuard;

// Nobody else uses the list while it is made or destroyed.
extern "C" int list_init(list *l) NO_THREAD_SAFETY_ANALYSIS {
    if (!l) return -1;
    l->count = 0;
    l->first = nullptr;
    // last holds the address of the link the next node goes into, here first itself, so list_add()
    // needs no case for an empty list.
    l->last = &l->first;
    if (pthread_mutex_init(&l->lock, nullptr) != 0) return -1;
    quib::name_lock(&l->lock, quib::LockRank::list);
    return 0;
}

extern "C" int list_add(list *l, void *item) {
    if (!l) return -1;
    auto *node = static_cast<list_node *>(xmalloc(sizeof(list_node), "list_add(): 1"));
    if (!node) return -1;
    node->next = nullptr;
    node->item = item;
    MutexGuard g(l->lock);
    l->count++;
    *l->last = node;
    l->last = &node->next;
    return 0;
}

// Returns null for an empty list, and also for a stored null item.
extern "C" void *list_dequeue(list *l) {
    if (!l) return nullptr;
    list_node *node;
    {
        MutexGuard g(l->lock);
        if (l->count <= 0) return nullptr;
        l->count--;
        node = l->first;
        l->first = node->next;
        // last pointed into the node about to be freed; without this reset the next list_add()
        // would write there.
        if (!l->first) l->last = &l->first;
    }
    void *item = node->item;
    xfree(node);
    return item;
}

// Frees the nodes left over but not the items they point to.
extern "C" void list_destroy(list *l) NO_THREAD_SAFETY_ANALYSIS {
    if (!l) return;
    while (list_node *node = l->first) {
        l->first = node->next;
        xfree(node);
    }
    l->count = 0;
    l->last = &l->first;
    pthread_mutex_destroy(&l->lock);
    quib::forget_lock(&l->lock);
}
