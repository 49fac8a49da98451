// Reads Atom feeds with two OPDS parsers that reader apps use, and prints
// what each found as one JSON object: the conversion of a desktop reader's
// parser to OPDS 2 objects ("r2"), and a second parser's entries ("ofp").
//
//   node read_feeds.js FEED.xml...
//
// Needs the npm packages of this folder (scripts/install-deps.sh test).
"use strict";
const fs = require("fs");
const path = require("path");

const modules = path.join(__dirname, "node_modules");
function need(name) {
    return require(path.join(modules, name));
}

let r2;
try {
    need("reflect-metadata");
    need("r2-opds-js/dist/es8-es2017/src/opds/init-globals").initGlobalConverters_OPDS();
    need("r2-shared-js/dist/es8-es2017/src/init-globals").initGlobalConverters_GENERIC();
    r2 = {
        XML: need("r2-utils-js/dist/es8-es2017/src/_utils/xml-js-mapper").XML,
        OPDS: need("r2-opds-js/dist/es8-es2017/src/opds/opds1/opds").OPDS,
        convert: need("r2-opds-js/dist/es8-es2017/src/opds/converter").convertOpds1ToOpds2,
        serialize: need("r2-lcp-js/dist/es8-es2017/src/serializable").TaJsonSerialize,
        DOMParser: need("@xmldom/xmldom").DOMParser,
    };
} catch (error) {
    console.error("read_feeds: the npm packages are missing: " + error.message);
    process.exit(77);
}
const FeedParser = need("opds-feed-parser").default;

// The link attributes as name -> value (prefixed names kept), from the
// second parser's raw element.
function rawLinks(unparsed) {
    return (unparsed.link || []).map((link) => {
        const out = {};
        for (const [name, attr] of Object.entries(link.$ || {})) out[name] = attr.value;
        return out;
    });
}

async function readOne(file) {
    const xml = fs.readFileSync(file, "utf8");
    const dom = new r2.DOMParser().parseFromString(xml, "application/xml");
    const opds2 = r2.serialize(r2.convert(r2.XML.deserialize(dom, r2.OPDS)));
    const parsed = await new FeedParser().parse(xml);
    const ofp = {
        title: parsed.title,
        links: (parsed.links || []).map((l) => ({href: l.href, rel: l.rel, type: l.type})),
        entries: (parsed.entries || []).map((e) => ({
            id: e.id,
            title: e.title,
            authors: (e.authors || []).map((a) => a.name),
            links: rawLinks(e.unparsed || {}),
            classes: (e.links || []).map((l) => l.constructor.name),
        })),
    };
    return {file: path.basename(file), r2: opds2, ofp};
}

(async () => {
    const out = [];
    for (const file of process.argv.slice(2)) out.push(await readOne(file));
    process.stdout.write(JSON.stringify(out));
})().catch((error) => {
    console.error("read_feeds: " + (error && error.stack ? error.stack : error));
    process.exit(1);
});
