// The record list: records back as appended, joined traces, memory held.
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "records/record_list.h"

using orvo::RecordList;

namespace {

std::string record(std::mt19937& random, std::size_t i, std::size_t size) {
    std::string text = "{\"i\":" + std::to_string(i) + ",\"s\":\"";
    if (text.size() + 2 < size) text.append(size - 2 - text.size(), static_cast<char>('a' + random() % 26));
    text += "\"}";
    return text;
}

// The records from `first` on, comma-separated: a suffix of the whole join.
std::string_view joined(const std::string& all, const std::vector<std::string>& records, std::size_t first) {
    std::size_t skip = 0;
    for (std::size_t i = 0; i < first && i < records.size(); ++i) skip += records[i].size() + 1;
    return std::string_view(all).substr(std::min(skip, all.size()));
}

void empty_list() {
    RecordList list;
    CHECK(list.empty());
    CHECK(list.size() == 0);
    std::string out = "[";
    list.join_into(out, 0);
    CHECK(out == "[");
    CHECK(list.bytes_held() == 0);
}

// Sizes around the chunk boundaries, and records larger than a chunk, mixed.
void records_and_joins() {
    std::mt19937 random(11);
    RecordList list;
    std::vector<std::string> model;
    const std::size_t sizes[] = {2,
                                 300,
                                 4095,
                                 4096,
                                 4097,
                                 RecordList::max_chunk_size - 1,
                                 RecordList::max_chunk_size,
                                 RecordList::max_chunk_size + 5,
                                 2 * RecordList::max_chunk_size + 1,
                                 7,
                                 250};
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 1000; ++k) {
            model.push_back(record(random, model.size(), 200 + random() % 300));
            list.append(model.back());
        }
        for (std::size_t size : sizes) {
            model.push_back(record(random, model.size(), size));
            list.append(model.back());
        }
        for (int k = 0; k < 1000; ++k) {
            model.push_back(record(random, model.size(), 200 + random() % 300));
            list.append(model.back());
        }
    }
    CHECK(list.size() == model.size());
    for (std::size_t i = 0; i < model.size(); ++i) CHECK_MSG(list.at(i) == model[i], "record %zu", i);
    std::string all;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (i) all.push_back(',');
        all += model[i];
    }
    for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{33}, model.size() / 2,
                              model.size() - 1, model.size(), model.size() + 3}) {
        std::string out = "[";
        list.join_into(out, first);
        CHECK_MSG(std::string_view(out).substr(1) == joined(all, model, first) && out[0] == '[', "join from %zu",
                  first);
        // The same text written into a buffer of the size told.
        std::string raw(list.joined_size(first), '\0');
        list.join_to(raw.data(), first);
        CHECK_MSG(raw == joined(all, model, first) && list.joined_is_ascii(first), "raw join from %zu", first);
    }

    // Every start position inside the first few chunks.
    for (std::size_t first = 0; first < 40; ++first) {
        std::string out;
        list.join_into(out, first);
        CHECK_MSG(out == joined(all, model, first), "join from %zu", first);
    }
    // One byte past ASCII in the last record, and only the joins that take it say so.
    list.append("\"caf\xc3\xa9\"");
    CHECK(!list.joined_is_ascii(0) && !list.joined_is_ascii(list.size() - 1) && list.joined_is_ascii(list.size()));
}

// A record of the list may be appended again, even when it opens a chunk and
// the one it lies in gives back its room.
void own_record_again() {
    std::mt19937 random(3);
    RecordList list;
    list.append(record(random, 0, 1000));
    std::string big = record(random, 1, RecordList::first_chunk_size);
    list.append(big);
    list.append(list.at(1));
    list.append(list.at(0));
    CHECK(list.size() == 4 && list.at(2) == big && list.at(3) == list.at(0));
}

// Typical records: the memory held stays within 1.25 times their text.
void memory_held() {
    std::mt19937 random(5);
    RecordList list;
    std::size_t text = 0;
    for (std::size_t i = 0; i < 100000; ++i) {
        std::string r = record(random, i, 250 + random() % 151);
        text += r.size();
        list.append(r);
        if (i == 9) CHECK_MSG(list.bytes_held() <= 4 * RecordList::first_chunk_size, "%zu", list.bytes_held());
    }
    CHECK_MSG(list.bytes_held() * 4 <= text * 5, "held %zu for %zu", list.bytes_held(), text);
    // A large record after small ones gives back the room it leaves.
    RecordList mixed;
    std::size_t mixed_text = 0;
    for (int i = 0; i < 40; ++i) {
        std::string r = record(random, static_cast<std::size_t>(i), i % 2 ? 300 : RecordList::max_chunk_size / 2 + 1);
        mixed_text += r.size();
        mixed.append(r);
    }
    CHECK_MSG(mixed.bytes_held() * 4 <= mixed_text * 5, "held %zu for %zu", mixed.bytes_held(), mixed_text);
}

// The chunks of a list that went are the next lists' (its pages already
// touched), up to the bound on what is kept; a list moved into another gives
// the chunks it replaces; the records of the new lists are their own.
void chunks_kept_for_the_next_lists() {
    std::mt19937 random(3);
    const char* first_chunk = nullptr;
    {
        RecordList gone;
        gone.append(record(random, 0, 100));
        first_chunk = gone.at(0).data();
    }
    RecordList next;
    next.append(record(random, 1, 100));
    CHECK(next.at(0).data() == first_chunk);
    RecordList replaced;
    replaced.append(record(random, 2, 100));
    const char* replaced_chunk = replaced.at(0).data();
    replaced = RecordList();
    RecordList after;
    std::string text = record(random, 3, 100);
    after.append(text);
    CHECK(after.at(0).data() == replaced_chunk && after.at(0) == text);
    // Many large lists at once: each has chunks of its own, and only the bound's worth is kept after them.
    std::vector<RecordList> lists(12);
    for (RecordList& list : lists) {
        for (int i = 0; i < 12; ++i) list.append(record(random, 4, RecordList::max_chunk_size / 2));
    }
    std::vector<const char*> chunks;
    for (const RecordList& list : lists) {
        for (std::size_t i = 0; i < list.size(); ++i) chunks.push_back(list.at(i).data());
    }
    std::sort(chunks.begin(), chunks.end());
    CHECK(std::adjacent_find(chunks.begin(), chunks.end()) == chunks.end());
    lists.clear();
    RecordList big;
    for (int i = 0; i < 40; ++i) big.append(record(random, 5, RecordList::max_chunk_size - 64));
    CHECK(big.size() == 40 && big.at(39).size() == RecordList::max_chunk_size - 64);
}

}  // namespace

int main() {
    empty_list();
    records_and_joins();
    own_record_again();
    memory_held();
    chunks_kept_for_the_next_lists();
    return TEST_MAIN_RETURN();
}
