// Field extraction speed: cards per second on one core, over the simulator's
// card and contact-page shapes.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "collect/contact_extract.h"
#include "common/gbk_text.h"
#include "marketsim/marketsim.h"

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0, so no rounds run and the figures report zero
    // cards.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    collector::marketsim::Simulator sim;  // not started: only its page texts are used
    std::vector<std::pair<std::string, std::string>> pages;
    // Each member the simulator lists for this keyword gives one card text and contact page pair,
    // and every round extracts each pair once.
    for (const std::string& id : sim.memberIds(collector::gbk::fromUtf8("灯具"))) {
        pages.emplace_back(sim.cardText(id), sim.contactPage(id));
    }
    std::size_t bytes = 0;
    for (const auto& [card, page] : pages) bytes += card.size() + page.size();

    // Adding up the length of each extracted mobile field keeps the extraction's result in use;
    // the total is printed as the checksum.
    std::size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const auto& [card, page] : pages)
            sink += collector::extractContact(card, page)[collector::kMobile].size();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The total is rounds times pairs, for example 200 rounds × 40 pairs = 8000 extractions
    // divided by the measured seconds.
    const double cards = static_cast<double>(rounds) * pages.size();
    std::printf("extract: %zu card shapes, %.0f bytes/card avg, %.0f cards in %.3f s = %.0f cards/s"
                " (checksum %zu)\n",
                pages.size(), pages.empty() ? 0.0 : double(bytes) / pages.size(), cards, s,
                cards / s, sink);
    return 0;
}
