#include "response/answer.h"

namespace shelfd {

answer_record::~answer_record() {
    buffer_free(leading);
}

void answer_append(answer_record& answer, const void* bytes, uint32_t count) {
    buffer_append(answer.leading, bytes, count);
}

}  // namespace shelfd
