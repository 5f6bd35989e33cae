#include "zelno-rpc/builtin/vars_service.h"

#include <sstream>

#include <gflags/gflags.h>

#include "base/iobuf_builder.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"
#include "zvar/variable.h"

namespace zvar {
DECLARE_bool(quote_vector);
}  // namespace zvar

namespace zelno {
namespace rpc {

namespace {

const char VAR_SEP[] = " : ";

// Writes each variable of a walk to the page.
class VarsDumper : public zvar::Dumper {
public:
    VarsDumper(std::ostream& os, bool use_html) : _os(os), _use_html(use_html) {}

    bool dump(const std::string& name, const base::StringPiece& description) override {
        bool plottable = false;
        if (_use_html) {
            zvar::SeriesOptions options;
            options.test_only = true;
            std::ostringstream unused;
            plottable = zvar::Variable::describe_series_exposed(name, unused, options) == 0;
            _os << (plottable ? "<p class=\"variable\">" : "<p class=\"nonplot-variable\">");
        }
        _os << name << VAR_SEP;
        if (_use_html) {
            _os << "<span id=\"value-" << name << "\">";
        }
        _os << description;
        if (_use_html) {
            _os << "</span></p>\n";
            if (plottable) {
                _os << "<div class=\"detail\"><div id=\"" << name
                    << "\" class=\"flot-placeholder\"></div></div>\n";
            }
        } else {
            _os << "\r\n";
        }
        return true;
    }

private:
    VarsDumper(const VarsDumper&) = delete;
    VarsDumper& operator=(const VarsDumper&) = delete;

    std::ostream& _os;
    bool _use_html;
};

// Typing in the search box asks for the matching variable lines only ("dataonly") and swaps
// them into the page.
const char kSearchScript[] =
    "<script type=\"text/javascript\">\n"
    "var delayTime = 200;\n"
    "var searching = false;\n"
    "var searchAgain = false;\n"
    "function toURL(text) {\n"
    "  if (text == '') { return '/vars'; }\n"
    "  text = text.replace(/(;|,|\\s|\\*)+/g, ' ').trim().replace(/ /g, '*;*');\n"
    "  if (text == '') { return '/vars'; }\n"
    "  return '/vars/*' + text + '*';\n"
    "}\n"
    "function onDataReceived(searchText, data) {\n"
    "  for (var var_name in enabled) {\n"
    "    if (enabled[var_name]) { clearTimeout(enabled[var_name].timeoutId); }\n"
    "    enabled[var_name] = undefined;\n"
    "  }\n"
    "  everEnabled = {};\n"
    "  $('#layer1').html(data);\n"
    "  prepareGraphs();\n"
    "  window.history.pushState('', '', toURL(searchText));\n"
    "  var newSearchText = $('#searchbox').val();\n"
    "  if (newSearchText != searchText) {\n"
    "    submitSearch();\n"
    "  } else {\n"
    "    searching = false;\n"
    "  }\n"
    "}\n"
    "function submitSearch() {\n"
    "  var searchText = $('#searchbox').val();\n"
    "  $.ajax({\n"
    "    url: toURL(searchText) + '?dataonly',\n"
    "    type: 'GET',\n"
    "    dataType: 'html',\n"
    "    success: function(data) { onDataReceived(searchText, data); },\n"
    "    error: function(xhr, ajaxOptions, thrownError) {\n"
    "      onDataReceived(searchText, xhr.responseText);\n"
    "    }\n"
    "  });\n"
    "}\n"
    "function onQueryChanged() {\n"
    "  if (searching) { return; }\n"
    "  searching = true;\n"
    "  setTimeout(submitSearch, delayTime);\n"
    "}\n"
    "</script>\n";

}  // namespace

void PutVarsHeading(std::ostream& os, bool expand_all) {
    os << "<script language=\"javascript\" type=\"text/javascript\" src=\"/js/jquery_min\">"
          "</script>\n"
          "<script language=\"javascript\" type=\"text/javascript\" src=\"/js/flot_min\">"
          "</script>\n"
       << TabsHead()
       << "<style type=\"text/css\">\n"
          "#layer1 { margin:0; padding:0; width:1111px; }\n"
          ".variable { margin:0px; color:#000000; cursor:pointer; position:relative;"
          " background-color:#ffffff; }\n"
          ".nonplot-variable { margin:0px; color:#000000; position:relative;"
          " background-color:#ffffff; }\n"
          "p { padding:2px 0; margin:0px; }\n"
          ".detail { margin:0px; width:800px; background-color:#fafafa; }\n"
          ".flot-placeholder { width:800px; height:200px; line-height:1.2em; }\n"
          "</style>\n"
          "<script type=\"text/javascript\">\n"
          "var enabled = {};\n"
          "var everEnabled = {};\n"
          "var hovering_var = \"\";\n"
          "function prepareGraphs() {\n"
          "  $(\".detail\").hide();\n"
          "  $(\".variable\").click(function() {\n"
          "    var mod = $(this).next(\".detail\");\n"
          "    mod.slideToggle(\"fast\");\n"
          "    var var_name = mod.children(\":first-child\").attr(\"id\");\n"
          "    if (!everEnabled[var_name]) {\n"
          "      everEnabled[var_name] = true;\n"
          "      $(\"<div id='tooltip-\" + var_name + \"'></div>\").css({\n"
          "        position: \"absolute\", display: \"none\", border: \"1px solid #fdd\",\n"
          "        padding: \"2px\", \"background-color\": \"#ffffca\", opacity: 0.80\n"
          "      }).appendTo(\"body\");\n"
          "      $(\"#\" + var_name).bind(\"plothover\", function(event, pos, item) {\n"
          "        var tooltip = $(\"#tooltip-\" + var_name);\n"
          "        if (item) {\n"
          "          hovering_var = var_name;\n"
          "          var thePlot = enabled[var_name];\n"
          "          if (thePlot != null) {\n"
          "            item.series.color = \"#808080\";\n"
          "            thePlot.plot.draw();\n"
          "          }\n"
          "          var x = item.datapoint[0];\n"
          "          var y = item.datapoint[1];\n"
          "          tooltip.html(y + \"<br/>(\" + describeX(x, item.series) + \")\")\n"
          "            .css({top: item.pageY + 5, left: item.pageX + 15}).show();\n"
          "        } else {\n"
          "          hovering_var = \"\";\n"
          "          tooltip.hide();\n"
          "        }\n"
          "      });\n"
          "      $(\"#\" + var_name).bind(\"mouseleave\", function() {\n"
          "        $(\"#tooltip-\" + var_name).hide();\n"
          "      });\n"
          "    }\n"
          "    if (!enabled[var_name]) {\n"
          "      enabled[var_name] = { timeoutId: null, plot: null };\n"
          "      fetchData(var_name);\n"
          "    } else {\n"
          "      clearTimeout(enabled[var_name].timeoutId);\n"
          "      enabled[var_name] = null;\n"
          "    }\n"
          "  });\n";
    if (expand_all) {
        os << "  $(\".variable\").click();\n";
    } else {
        os << "  $(\".default_expand\").click();\n";
    }
    os << "}\n"
          "var trendOptions = {\n"
          "  colors: ['#F0D06E','#F0B06E','#F0A06E','#F0906E','#F0806E'],\n"
          "  legend: {show:false},\n"
          "  grid: {hoverable:true},\n"
          "  xaxis: {\n"
          "    \"ticks\": [[29,\"-1 day\"],[53,\"-1 hour\"],[113,\"-1 minute\"]]\n"
          "  }\n"
          "};\n"
          "var cdfOptions = {\n"
          "  grid: {hoverable: true},\n"
          "  lines: {show: true, fill: true},\n"
          "  xaxis: {\n"
          "    \"ticks\": [[10,\"10%\"],[20,\"20%\"],[30,\"30%\"],[40,\"40%\"],[50,\"50%\"],\n"
          "                [60,\"60%\"],[70,\"70%\"],[80,\"80%\"],[90,\"90%\"],[101,\"99.99%\"]]\n"
          "  }\n"
          "};\n"
          "function describeTrendX(x) {\n"
          "  if (x >= 173) { return \"just now\"; }\n"
          "  else if (x > 113) { return (x - 173) + \" second\"; }\n"
          "  else if (x > 53) { return (x - 114) + \" minute\"; }\n"
          "  else if (x > 29) { return (x - 54) + \" hour\"; }\n"
          "  else { return (x - 30) + \" day\"; }\n"
          "}\n"
          "function describeCDFX(x) {\n"
          "  if (x <= 99) { return x + '%'; }\n"
          "  else if (x == 100) { return '99.9%'; }\n"
          "  else if (x == 101) { return '99.99%'; }\n"
          "  else { return 'unknown ' + x; }\n"
          "}\n"
          "function describeX(x, series) {\n"
          "  if (series.data[series.data.length-1][0] == 173) {\n"
          "    if (series.label != null) {\n"
          "      return series.label + ' ' + describeTrendX(x);\n"
          "    } else {\n"
          "      return describeTrendX(x);\n"
          "    }\n"
          "  } else if (series.data[series.data.length-1][0] == 101) {\n"
          "    return describeCDFX(x);\n"
          "  } else {\n"
          "    return x;\n"
          "  }\n"
          "}\n"
          "function fetchData(var_name) {\n"
          "  function onDataReceived(series) {\n"
          "    if (hovering_var != var_name) {\n"
          "      if (series.label == 'trend') {\n"
          "        enabled[var_name].plot = $.plot(\"#\" + var_name, [series.data], trendOptions);\n"
          "        $(\"#value-\" + var_name).html(series.data[series.data.length - 1][1]);\n"
          "      } else if (series.label == 'cdf') {\n"
          "        enabled[var_name].plot = $.plot(\"#\" + var_name, [series.data], cdfOptions);\n"
          "        $(\"#value-\" + var_name).html(series.data[series.data.length - 1][1]);\n"
          "      } else {\n"
          "        enabled[var_name].plot = $.plot(\"#\" + var_name, series, trendOptions);\n"
          "        var newValue = '"
       << (zvar::FLAGS_quote_vector ? "\"[" : "[")
       << "';\n"
          "        var i;\n"
          "        for (i = 0; i < series.length; ++i) {\n"
          "          if (i != 0) newValue += ',';\n"
          "          var data = series[i].data;\n"
          "          newValue += data[data.length - 1][1];\n"
          "        }\n"
          "        newValue += '"
       << (zvar::FLAGS_quote_vector ? "]\"" : "]")
       << "';\n"
          "        $(\"#value-\" + var_name).html(newValue);\n"
          "      }\n"
          "    }\n"
          "  }\n"
          "  $.ajax({\n"
          "    url: \"/vars/\" + var_name + \"?series\",\n"
          "    type: \"GET\",\n"
          "    dataType: \"json\",\n"
          "    success: onDataReceived\n"
          "  });\n"
          "  if (enabled[var_name]) {\n"
          "    enabled[var_name].timeoutId = setTimeout(function(){ fetchData(var_name); }, 1000);\n"
          "  }\n"
          "}\n"
          "$(prepareGraphs);\n"
          "</script>\n";
}

void VarsService::default_method(::google::protobuf::RpcController* cntl_base,
                                 const VarsRequest*, VarsResponse*,
                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const HttpHeader& request = cntl->http_request();
    const std::string& path = request.unresolved_path();
    if (request.uri().GetQuery("series") != nullptr) {
        base::IOBufBuilder os;
        zvar::SeriesOptions options;
        options.fixed_length = true;
        options.test_only = false;
        const int rc = zvar::Variable::describe_series_exposed(path, os, options);
        if (rc < 0) {
            cntl->SetFailed(ENOMETHOD, "Fail to find any zvar by `%s'", path.c_str());
        } else if (rc > 0) {
            cntl->SetFailed(ENODATA, "`%s' does not have value series", path.c_str());
        } else {
            cntl->http_response().set_content_type("application/json");
            os.move_to(cntl->response_attachment());
        }
        return;
    }
    const bool use_html = UseHTML(request);
    const bool full_page = use_html && request.uri().GetQuery("dataonly") == nullptr;
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    base::IOBufBuilder os;
    if (full_page) {
        os << "<!DOCTYPE html><html><head>\n"
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n";
        PutVarsHeading(os, request.uri().GetQuery("expand") != nullptr);
        os << kSearchScript << "</head>\n<body>\n";
        cntl->server()->PrintTabsBody(os, "vars");
        os << "<p>Search : <input id='searchbox' type='text' onkeyup='onQueryChanged()'></p>"
              "<div id=\"layer1\">\n";
    }
    VarsDumper dumper(os, use_html);
    zvar::DumpOptions options;
    options.question_mark = '$';
    options.display_filter = use_html ? zvar::DISPLAY_ON_HTML : zvar::DISPLAY_ON_PLAIN_TEXT;
    options.white_wildcards = path;
    const int ndump = zvar::Variable::dump_exposed(&dumper, &options);
    if (ndump < 0) {
        cntl->SetFailed("Fail to dump vars");
        return;
    }
    if (!path.empty() && ndump == 0) {
        cntl->SetFailed(ENOMETHOD, "Fail to find any zvar by `%s'", path.c_str());
    }
    if (full_page) {
        os << "</div></body></html>";
    }
    os.move_to(cntl->response_attachment());
    cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
}

void VarsService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("vars", "/vars");
}

}  // namespace rpc
}  // namespace zelno
