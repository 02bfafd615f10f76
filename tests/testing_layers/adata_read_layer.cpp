// "TestAdataReadLayer": its prepare runs one AnnData reader through the request's store
// handle, so Python tests can check the readers end to end on tables anndata wrote,
// against scipy and numpy. Parameters:
//   {"store_name": text, "read": what, "path": text, "column": n, "start": n, "end": n,
//    "var_column": text, "obs_column": text, "layer": text, "genes": [texts],
//    "categories": [texts], "cutoff": number, "memo": bool, "nonzero": bool}
// what, and the pick's answer:
//   "encoding"      encoding (text form)              of the element at path
//   "strings"       values (JSON list)                read_string_array of path
//   "shape"         shape (JSON list)                 read_sparse_matrix_shape of path
//   "int_range"     dtype, values                     read_int_array_range of path
//   "csc", "csr"    dtype, count, values              the sparse column readers
//   "matrix"        count, values                     read_matrix_column_f32
//   "var_names"     values                            load_var_names (var_column)
//   "obs"           labels, codes                     load_obs_categorical (obs_column)
//   "summaries"     missing_genes, missing_categories, and per gene
//                   "<gene>": [[category, sum, n_cells, n_expressing], ...] or "timed_out"
// Numbers are shortest texts. With "nonzero", columns answer rows and values of their
// non-zero elements only. A read error answers error, kind and timed_out.
#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/number_text.hpp"
#include "core/registry.hpp"
#include "core/render_stores.hpp"
#include "core/render_traits.hpp"
#include "zarr/adata_io.hpp"
#include "zarr/dotplot_data.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using numeric_data::NumericData;
using render_types::PrepareResult;
using Info = std::vector<std::pair<std::string, std::string>>;

// Parsed parameters of one read. make_adata_read_layer fills every field and applies its defaults,
// so absent numbers are 0, absent flags are false and absent texts are empty.
struct Request {
    std::string read, path;
    // column chooses the column for the "csc", "csr" and "matrix" reads. start and end are passed
    // only to read_int_array_range.
    std::uint64_t column = 0, start = 0, end = 0;
    // Left empty when absent. load_var_names then receives the empty optional, while summaries()
    // writes "index" into the summary request's var_column.
    std::optional<std::string> var_column, layer;
    std::string obs_column;
    std::vector<std::string> genes;
    // When absent, summaries() uses every obs label as the categories, in label order.
    std::optional<std::vector<std::string>> categories;
    float cutoff = 0.0f;
    // memo is handed unchanged to each dotplot_data loader. nonzero affects only the "csc", "csr"
    // and "matrix" reads; int_range and obs codes pass false.
    bool memo = false, nonzero = false;
};

// Serializes a list of texts as one JSON array text, keeping its order. Every list-valued answer
// uses it.
std::string texts_json(const std::vector<std::string>& texts) { return json::Json(texts).dump(); }

// Element texts of a column (all, or its non-zero ones with their rows).
void put_column(Info& info, const NumericData& column, bool nonzero) {
    // dtype and count describe the whole column even when nonzero filters the values. For example,
    // [0, 2.5, 0, -1] still answers count 4.
    info.emplace_back("dtype", std::string(column.dtype_name()));
    info.emplace_back("count", std::to_string(column.len()));
    std::vector<std::string> values;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < column.len(); ++i) {
        // The test compares the element as a double, so -0.0 is skipped but NaN is kept. For [0,
        // 2.5, 0, -1] this keeps indices 1 and 3.
        if (nonzero && column.get_f64(i) == 0.0) continue;
        values.push_back(column.format_element(i));
        rows.push_back(i);
    }
    info.emplace_back("values", texts_json(values));
    // rows holds the kept indices within the column, in the same order as values. It is emitted
    // only with nonzero; for the example above it is [1,3].
    if (nonzero) info.emplace_back("rows", json::Json(rows).dump());
}

// Performs exactly one read per instance during prepare and appends its results to info_ as
// ordered key/value pairs. pick then hands those pairs back unchanged.
class TestAdataReadLayer final : public PreparedAndDraw {
public:
    TestAdataReadLayer(Request request, std::string store_name, StoreHandle store)
        : request_(std::move(request)), store_name_(std::move(store_name)), store_(std::move(store)) {}

    // Only zarr::ArrayError is caught. Entries appended before the throw stay, so a failing
    // summaries read can answer missing_genes followed by error. The result is Complete even on
    // error.
    Task<PrepareResult> prepare(const gpu::Context*) override {
        try {
            co_await run();
        } catch (const zarr::ArrayError& e) {
            info_.emplace_back("error", e.what());
            info_.emplace_back("timed_out", zarr::is_timed_out_array_error(e) ? "true" : "false");
        }
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }
    // Ignores the coordinate and screen position. Before prepare finishes, the answer holds no
    // entries.
    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) const override {
        return LayerPickingResult{"adata", info_};
    }

private:
    Task<void> run() {
        const Request& r = request_;
        if (r.read == "encoding") {
            auto encoding_read = adata_io::read_encoding(store_, r.path);
            adata_metadata::AnnDataEncoding encoding = co_await std::move(encoding_read);
            info_.emplace_back("encoding", encoding.debug_text());
        } else if (r.read == "strings") {
            auto texts_read = adata_io::read_string_array(store_, r.path);
            std::vector<std::string> texts = co_await std::move(texts_read);
            info_.emplace_back("values", texts_json(texts));
        } else if (r.read == "shape") {
            auto shape_read = adata_io::read_sparse_matrix_shape(store_, r.path);
            std::vector<std::uint64_t> shape = co_await std::move(shape_read);
            info_.emplace_back("shape", json::Json(shape).dump());
        } else if (r.read == "int_range") {
            auto ints_read = adata_io::read_int_array_range(store_, r.path, r.start, r.end);
            adata_io::IntArray ints = co_await std::move(ints_read);
            // The visitor receives the stored integer vector, so the reported dtype follows
            // whichever integer type the array holds. The values are never filtered by nonzero.
            ints.visit([&](const auto& v) {
                put_column(info_, NumericData::from_vector(v), false);
            });
        } else if (r.read == "csc" || r.read == "csr") {
            // Both readers take the same path and column index; only the read value decides which
            // one runs.
            Task<NumericData> read = r.read == "csc" ? adata_io::read_csc_column_numeric(store_, r.path, r.column)
                                                     : adata_io::read_csr_column_numeric(store_, r.path, r.column);
            NumericData column = co_await std::move(read);
            put_column(info_, column, r.nonzero);
        } else if (r.read == "matrix") {
            auto values_read = adata_io::read_matrix_column_f32(store_, r.path, r.column);
            Elements<float> values = co_await std::move(values_read);
            // Wrapping the floats in NumericData gives them the same dtype, count and element
            // formatting as the other column reads.
            put_column(info_, NumericData::from_vector(std::move(values)), r.nonzero);
        } else if (r.read == "var_names") {
            auto names_read = dotplot_data::load_var_names(store_, store_name_, r.var_column, r.memo);
            dotplot_data::SharedTexts names = co_await std::move(names_read);
            info_.emplace_back("values", texts_json(*names));
        } else if (r.read == "obs") {
            auto obs_read = dotplot_data::load_obs_categorical(store_, store_name_, r.obs_column, r.memo);
            dotplot_data::ObsCategorical obs = co_await std::move(obs_read);
            info_.emplace_back("labels", texts_json(*obs.labels));
            // Category codes are reported as a plain column under dtype, count and values,
            // unfiltered. labels holds the texts the codes index.
            put_column(info_, *obs.codes, false);
        } else if (r.read == "summaries") {
            co_await summaries();
        } else {
            // An unrecognized read adds no entry and goes to fail, not to the ArrayError handler.
            fail("TestAdataReadLayer: unknown read {}", r.read);
        }
    }

    // The gene summaries as the dot plot computes them, one gene after another.
    Task<void> summaries() {
        const Request& r = request_;
        // Names and obs are loaded in turn, and both must be available before genes can be located
        // and cells grouped by category.
        auto names_read = dotplot_data::load_var_names(store_, store_name_, r.var_column, r.memo);
        dotplot_data::SharedTexts names = co_await std::move(names_read);
        auto obs_read = dotplot_data::load_obs_categorical(store_, store_name_, r.obs_column, r.memo);
        dotplot_data::ObsCategorical obs = co_await std::move(obs_read);
        // Splits the requested genes into found gene/column pairs and the missing names reported
        // below.
        const dotplot_data::FoundGenes genes = dotplot_data::find_genes(*names, r.genes);
        auto request = std::make_shared<dotplot_data::SummaryRequest>();
        request->store_name = store_name_;
        request->layer = r.layer;
        request->var_column = r.var_column.value_or("index");
        request->obs_column = r.obs_column;
        // collect_category_cells below receives these same categories, so both the default and an
        // explicit list are checked against the obs labels.
        request->categories = r.categories.value_or(*obs.labels);
        // Groups cell indices under each requested category through the codes. Requested
        // categories absent from the labels come back in cells.missing.
        dotplot_data::CategoryCells cells = dotplot_data::collect_category_cells(request->categories, *obs.labels, *obs.codes);
        request->cells = std::move(cells.cells);
        request->expression_cutoff = r.cutoff;
        request->memo = r.memo;
        // Both missing lists are appended before any gene load, so they survive a later ArrayError
        // thrown mid-loop.
        info_.emplace_back("missing_genes", texts_json(genes.missing));
        info_.emplace_back("missing_categories", texts_json(cells.missing));
        // Genes are loaded one after another, each awaited before the next, so the per-gene
        // entries follow the order of genes.found.
        for (const auto& [gene, column] : genes.found) {
            auto load = dotplot_data::load_gene_summaries_for_gene(store_, request, gene, column);
            std::optional<std::vector<dotplot_data::GeneSummary>> summaries = co_await std::move(load);
            // An empty result is recorded as "timed_out" for that gene only, and the loop
            // continues with the remaining genes.
            if (!summaries) {
                info_.emplace_back(gene, "timed_out");
                continue;
            }
            json::Json rows = json::Json::array();
            for (const auto& s : *summaries)
                rows.push_back({s.category, shortest_text(s.sum), s.n_cells, s.n_expressing});
            info_.emplace_back(gene, rows.dump());
        }
    }

    Request request_;
    std::string store_name_;
    StoreHandle store_;
    // Written only by prepare and its helpers, and read by pick.
    Info info_;
};

// Resolves and fetches the store when the layer is created, while all reading is deferred to
// prepare. The defaults are read "encoding", empty path and obs_column, and zero column, start,
// end and cutoff.
LayerPtr make_adata_read_layer(const json::Json& params, const ViewParams& view) {
    json::Record r(params, "struct TestAdataReadLayerParams",
                   {"store_name", "read", "path", "column", "start", "end", "var_column", "obs_column", "layer", "genes",
                    "categories", "cutoff", "memo", "nonzero"});
    // The single resolved name serves both get_store and the store_name passed to the dotplot
    // loaders and the summary request.
    std::string store_name = resolve_store_name(r.get_optional("store_name", json::read_string), view);
    auto texts = [](const json::Json& v) { return json::read_vec(v, json::read_string); };
    Request q;
    q.read = r.get_or("read", std::string("encoding"), json::read_string);
    q.path = r.get_or("path", std::string(), json::read_string);
    q.column = r.get_or("column", std::uint64_t{0}, json::read_u64);
    q.start = r.get_or("start", std::uint64_t{0}, json::read_u64);
    q.end = r.get_or("end", std::uint64_t{0}, json::read_u64);
    q.var_column = r.get_optional("var_column", json::read_string);
    q.obs_column = r.get_or("obs_column", std::string(), json::read_string);
    q.layer = r.get_optional("layer", json::read_string);
    q.genes = r.get_or("genes", std::vector<std::string>{}, texts);
    q.categories = r.get_optional("categories", texts);
    q.cutoff = r.get_or("cutoff", 0.0f, json::read_f32);
    q.memo = r.get_or("memo", false, json::read_bool);
    q.nonzero = r.get_or("nonzero", false, json::read_bool);
    StoreHandle store = get_store(view, store_name);
    return std::make_unique<TestAdataReadLayer>(std::move(q), std::move(store_name), std::move(store));
}

}  // namespace

// Makes the factory available under the "TestAdataReadLayer" layer type.
KELVO_REGISTER_LAYER("TestAdataReadLayer", make_adata_read_layer);

}  // namespace kelvo::testing
