#include "service/comm/comm_exchange.h"

#include <cstdlib>

namespace {

bool_t xdr_int32(XDR* xdrs, int32_t* v) { return xdr_int(xdrs, v); }

bool_t xdr_staging_pair(XDR* xdrs, staging_pair* p) {
  return xdr_int(xdrs, &p->from) && xdr_int(xdrs, &p->to);
}

bool_t xdr_comm_digest(XDR* xdrs, comm_digest* p) { return xdr_opaque(xdrs, p->bytes, 32); }

// A singly linked list as (TRUE, element)... FALSE. Walked in a loop, not
// by recursion: a saved blob may hold any number of elements. `element`
// codes one node's fields, never `next`.
template <class Node, class Element>
bool_t xdr_chain(XDR* xdrs, Node** head, Element element) {
  switch (xdrs->x_op) {
    case XDR_FREE: {
      Node* node = *head;
      while (node) {
        Node* next = node->next;
        element(xdrs, node);
        free(node);
        node = next;
      }
      *head = nullptr;
      return TRUE;
    }
    case XDR_ENCODE: {
      for (Node* node = *head; node; node = node->next) {
        bool_t more = TRUE;
        if (!xdr_bool(xdrs, &more) || !element(xdrs, node)) return FALSE;
      }
      bool_t end = FALSE;
      return xdr_bool(xdrs, &end);
    }
    case XDR_DECODE: {
      Node** tail = head;
      while (*tail) tail = &(*tail)->next;
      for (;;) {
        bool_t more = FALSE;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) return TRUE;
        auto* node = static_cast<Node*>(calloc(1, sizeof(Node)));
        if (!node) return FALSE;
        // Linked before its fields are read, so a failure frees it with the rest.
        *tail = node;
        if (!element(xdrs, node)) return FALSE;
        tail = &node->next;
      }
    }
  }
  return FALSE;
}

bool_t saved_group(XDR* xdrs, comm_saved_group* g) {
  return comm_xdr_string(xdrs, &g->name, kCommUnbounded);
}

bool_t saved_list(XDR* xdrs, comm_saved_list* l) {
  return comm_xdr_string(xdrs, &l->name, kCommUnbounded) && xdr_uint64_t(xdrs, &l->seqno) &&
         comm_xdr_string(xdrs, &l->last_modified, kCommUnbounded);
}

bool_t saved_list_oldest(XDR* xdrs, comm_saved_list* l) {
  return comm_xdr_string(xdrs, &l->name, kCommUnbounded) && xdr_uint64_t(xdrs, &l->seqno);
}

bool_t saved_method(XDR* xdrs, comm_saved_method* m) {
  return xdr_int(xdrs, &m->kind) && comm_xdr_string(xdrs, &m->proxy, kCommUnbounded);
}

}  // namespace

bool_t xdr_list_node(XDR* xdrs, list_node* p) {
  return xdr_int(xdrs, &p->leaf) && xdr_int64_t(xdrs, &p->word1) && xdr_int64_t(xdrs, &p->word2) &&
         xdr_int(xdrs, &p->word3) && xdr_int(xdrs, &p->word4) &&
         comm_xdr_bytes(xdrs, &p->content, kCommUnbounded) &&
         comm_xdr_bytes(xdrs, &p->signature, kCommUnbounded);
}

bool_t xdr_list_item(XDR* xdrs, list_item* p) {
  return xdr_uint64_t(xdrs, &p->seqno) && comm_xdr_bytes(xdrs, &p->msgref, kCommUnbounded);
}

bool_t xdr_list_items(XDR* xdrs, list_items* p) {
  return comm_xdr_array_of(xdrs, p, kCommUnbounded, 12, xdr_list_item);
}

bool_t xdr_list_subtree(XDR* xdrs, list_subtree* p) {
  return xdr_uint64_t(xdrs, &p->first_seqno) && xdr_uint64_t(xdrs, &p->highest_seqno) &&
         xdr_int(xdrs, &p->node);
}

bool_t xdr_list_inner(XDR* xdrs, list_inner* p) {
  return xdr_uint64_t(xdrs, &p->highest_seqno) &&
         comm_xdr_optional_of(xdrs, &p->last_items, xdr_list_items) &&
         comm_xdr_array_of(xdrs, &p->subtrees, kCommUnbounded, 20, xdr_list_subtree);
}

bool_t xdr_list_msgref(XDR* xdrs, list_msgref* p) {
  return comm_xdr_string(xdrs, &p->path, kCommUnbounded) &&
         comm_xdr_bytes(xdrs, &p->signature, kCommUnbounded);
}

bool_t xdr_vyk_staging(XDR* xdrs, StagingState* p) {
  return comm_xdr_optional_of(xdrs, &p->image, xdr_comm_bytes) &&
         xdr_int(xdrs, &p->image_revision) &&
         comm_xdr_optional_of(xdrs, &p->partial, xdr_comm_bytes) &&
         xdr_int(xdrs, &p->partial_from) && xdr_int(xdrs, &p->partial_to) &&
         xdr_int(xdrs, &p->partial_size) &&
         comm_xdr_array_of(xdrs, &p->failed, kCommUnbounded, 8, xdr_staging_pair);
}

bool_t xdr_container_head(XDR* xdrs, container_head* p) {
  return xdr_int(xdrs, &p->table_offset) && xdr_int(xdrs, &p->table_length);
}

bool_t xdr_container_record(XDR* xdrs, container_record* p) {
  return xdr_int(xdrs, &p->id) && xdr_int(xdrs, &p->kind) && xdr_int(xdrs, &p->word3) &&
         xdr_int(xdrs, &p->offset) && xdr_int(xdrs, &p->size);
}

bool_t xdr_container_table(XDR* xdrs, container_table* p) {
  return xdr_int(xdrs, &p->word1) && xdr_int(xdrs, &p->word2) && xdr_int(xdrs, &p->revision) &&
         xdr_int(xdrs, &p->word4) && comm_xdr_bytes(xdrs, &p->signature, kCommUnbounded) &&
         comm_xdr_array_of(xdrs, &p->records, kCommUnbounded, 20, xdr_container_record);
}

bool_t xdr_chunk_offer_item(XDR* xdrs, chunk_offer_item* p) {
  return xdr_opaque(xdrs, p->digest, 32) && xdr_int(xdrs, &p->length);
}

bool_t xdr_chunk_offer_req(XDR* xdrs, chunk_offer_req* p) {
  return comm_xdr_array_of(xdrs, &p->items, kCommUnbounded, 36, xdr_chunk_offer_item) &&
         xdr_int(xdrs, &p->total_chunks);
}

bool_t xdr_chunk_reply(XDR* xdrs, chunk_reply* p) {
  return xdr_vyk_int(xdrs, &p->result) && xdr_int(xdrs, &p->retry_after) &&
         comm_xdr_array_of(xdrs, &p->wanted, kCommUnbounded, 4, xdr_int32) &&
         comm_xdr_array_of(xdrs, &p->unwanted, kCommUnbounded, 4, xdr_int32);
}

bool_t xdr_blob_data_presence(XDR* xdrs, blob_data_presence* p) {
  return xdr_int(xdrs, &p->size) && xdr_opaque(xdrs, p->digest, 32) &&
         comm_xdr_array_of(xdrs, &p->chunks, 65536, 32, xdr_comm_digest);
}

bool_t xdr_vyk_session_state(XDR* xdrs, CommSavedState* p) {
  if (xdrs->x_op == XDR_FREE) {
    xdr_chain(xdrs, &p->groups, saved_group);
    comm_xdr_string(xdrs, &p->groups_modified, kCommUnbounded);
    comm_xdr_string(xdrs, &p->revlist_modified, kCommUnbounded);
    xdr_chain(xdrs, &p->lists, saved_list);
    xdr_chain(xdrs, &p->methods, saved_method);
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    // The oldest form has no version word: its first word is the list's bool.
    const u_int pos = xdr_getpos(xdrs);
    u_int word = 0;
    if (!xdr_u_int(xdrs, &word)) return FALSE;
    if (word == kCommStateVersion || word == kCommStateVersionOld) {
      p->version = word;
    } else {
      p->version = 0;
      if (!xdr_setpos(xdrs, pos)) return FALSE;
    }
  } else if (p->version == kCommStateVersion || p->version == kCommStateVersionOld) {
    u_int word = p->version;
    if (!xdr_u_int(xdrs, &word)) return FALSE;
  }
  if (p->version != kCommStateVersion && p->version != kCommStateVersionOld)
    return xdr_chain(xdrs, &p->lists, saved_list_oldest);
  if (!xdr_chain(xdrs, &p->groups, saved_group) ||
      !comm_xdr_string(xdrs, &p->groups_modified, kCommUnbounded) ||
      !comm_xdr_string(xdrs, &p->revlist_modified, kCommUnbounded) ||
      !xdr_chain(xdrs, &p->lists, saved_list))
    return FALSE;
  return p->version == kCommStateVersionOld || xdr_chain(xdrs, &p->methods, saved_method);
}
