// The team's page: 进度 and 跟进 (live, from server-sent events), 新增 (a
// chart drawn as SVG) and 名单 (searched, filtered, sorted and paged on the
// server, with the leads' columns).
// Every text from the server is set as text (textContent), never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

// Once 退出 is sent, its own answer (the sign-in page saying 已退出) is where
// the page goes: the live stream's "signed out" or a refused request must not
// replace that navigation with a plain sign-in page.
let leaving = false;
function toSignIn() { if (!leaving) window.location.assign('/login'); }

async function getJson(url) {
  const r = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (r.status === 401) { toSignIn(); throw new Error('signed out'); }
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}

function clock(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes());
}

// --- Tabs ---------------------------------------------------------------
const tabs = ['progress', 'new', 'leads', 'list'];
function hashParts() {
  const h = window.location.hash.replace(/^#/, '');
  const q = h.indexOf('?');
  return { tab: (q < 0 ? h : h.slice(0, q)) || 'progress', params: new URLSearchParams(q < 0 ? '' : h.slice(q + 1)) };
}
function showTab() {
  const { tab, params } = hashParts();
  const current = tabs.includes(tab) ? tab : 'progress';
  for (const t of tabs) {
    $('tab-' + t).hidden = t !== current;
    $('nav-' + t).classList.toggle('current', t === current);
  }
  if (current === 'new') loadNew();
  if (current === 'leads' && leadsData) renderLeads(leadsData);
  if (current === 'list') {
    if (['day', 'keyword', 'status', 'owner', 'pool', 'due', 'untouched'].some((p) => params.has(p))) {
      // From the chart or 跟进: those companies, nothing else filtered.
      Object.assign(list, { q: '', mobile: false, sort: -1, desc: false, page: 0 });
      list.day = params.get('day') || '';
      list.keyword = params.get('keyword') || '';
      list.status = params.get('status') || '';
      list.owner = params.get('owner') || '';
      list.pool = params.get('pool') === '1';
      list.due = params.get('due') === '1';
      list.untouched = params.get('untouched') === '1';
      $('q').value = '';
      $('mobile').checked = false;
      $('due').checked = list.due;
      $('keyword').value = list.keyword;
    }
    loadList();
  }
}

// --- 进度 ---------------------------------------------------------------
function renderProgress(p) {
  $('away').hidden = !p.away;
  const q = p.queue || { queued: 0, running: 0, done: 0 };
  const waiting = q.waiting || [];
  let queueText = '队列：等待 ' + q.queued + ' 个关键词，采集中 ' + q.running + ' 个，已完成 ' + q.done + ' 个';
  if (waiting.length) {
    queueText += '。等待中：' + waiting.join('、') + (q.queued > waiting.length ? ' 等' : '');
  }
  $('queue').textContent = queueText;
  const body = $('progress-table').tBodies[0];
  const rows = [];
  for (const k of p.keywords || []) {
    const tr = el('tr');
    tr.dataset.keyword = k.name;
    tr.append(el('td', k.name));
    const state = el('td', k.state);
    if (k.workers.length) state.className = 'state-running';
    else if (k.state === '有失败' || k.state === '搜索失败') state.className = 'state-failed';
    tr.append(state);
    tr.append(el('td', k.collected, 'num collected'));
    tr.append(el('td', k.queued, 'num'));
    tr.append(el('td', k.pending, 'num'));
    tr.append(el('td', k.failed, 'num'));
    tr.append(el('td', k.workers.length ? (k.perMinute === null ? '…' : k.perMinute) : '', 'num'));
    const who = el('td');
    for (const w of k.workers) {
      who.append(el('div', w.machine + '（进程 ' + w.pid + '）自 ' + clock(w.since)));
    }
    tr.append(who);
    rows.push(tr);
  }
  if (!rows.length) {
    const tr = el('tr');
    const td = el('td', '还没有关键词');
    td.colSpan = 8;
    tr.append(td);
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  $('live-state').textContent = '实时更新 · ' + clock(Date.now());
}

// --- 跟进 -----------------------------------------------------------------
let leadsData = null;

// A link to 名单 filtered by these parameters.
function listLink(text, params) {
  const a = el('a', text);
  a.href = '#list?' + new URLSearchParams(params).toString();
  return a;
}

function leadRows(rows, cells) {
  return rows.map((r) => {
    const tr = el('tr');
    for (const c of cells(r)) tr.append(typeof c === 'string' || typeof c === 'number' ? el('td', c) : c);
    return tr;
  });
}

function emptyRow(text, span) {
  const tr = el('tr');
  const td = el('td', text, 'hint');
  td.colSpan = span;
  tr.append(td);
  return tr;
}

function renderLeads(d) {
  leadsData = d;
  if ($('tab-leads').hidden) return;
  $('lead-rule').textContent = d.days > 0
    ? '团队规则：跟进人 ' + d.days + ' 天未更新的线索自动放回公共池。共 ' + d.total + ' 条线索。'
    : '团队规则：线索不自动放回公共池。共 ' + d.total + ' 条线索。';
  // Per owner and status; each count opens those leads in 名单.
  const head = [el('th', '跟进人')];
  d.statuses.forEach((s) => head.push(el('th', s)));
  head.push(el('th', '今天要跟进'), el('th', '超期未跟进'));
  $('lead-counts').tHead.rows[0].replaceChildren(...head);
  const line = (name, counts, filter, due, untouched) => {
    const tr = el('tr');
    tr.dataset.owner = name;
    tr.append(el('td', name));
    counts.forEach((n, s) => {
      const td = el('td', null, 'num');
      td.append(n ? listLink(String(n), Object.assign({ status: String(s) }, filter)) : document.createTextNode('0'));
      tr.append(td);
    });
    for (const [n, key] of [[due, 'due'], [untouched, 'untouched']]) {
      const td = el('td', null, 'num');
      if (n === null) td.textContent = '';
      else td.append(n ? listLink(String(n), Object.assign({ [key]: '1' }, filter)) : document.createTextNode('0'));
      tr.append(td);
    }
    return tr;
  };
  const rows = [line('全部', d.byStatus, {}, d.due.total, d.untouched.total)];
  for (const o of d.owners) rows.push(line(o.name, o.counts, { owner: o.name }, o.due, o.untouched));
  rows.push(line('无人跟进', d.pool, { pool: '1' }, null, d.poolUntouched));
  rows[0].className = 'total';
  $('lead-counts').tBodies[0].replaceChildren(...rows);

  $('due-count').textContent = '（' + d.due.total + '）';
  const due = leadRows(d.due.rows, (r) => {
    const next = el('td', r.next, r.next < d.today ? 'overdue' : '');
    return [next, r.owner, r.company, r.status, r.note, r.keyword];
  });
  if (!due.length) due.push(emptyRow('今天没有要跟进的线索', 6));
  else if (d.due.total > d.due.rows.length) due.push(emptyRow('……共 ' + d.due.total + ' 条，在名单中查看全部', 6));
  $('due-table').tBodies[0].replaceChildren(...due);

  $('untouched-count').textContent = '（' + d.untouched.total + '）';
  const untouched = leadRows(d.untouched.rows, (r) => [
    r.owner ? r.owner + ' 已 ' + r.idleDays + ' 天未更新' : r.changed + ' 放回公共池',
    r.owner || r.from, r.company, r.status, r.note, r.keyword]);
  if (!untouched.length) untouched.push(emptyRow(d.days > 0 ? '没有超期未跟进的线索' : '团队规则不放回线索', 6));
  else if (d.untouched.total > d.untouched.rows.length) untouched.push(emptyRow('……共 ' + d.untouched.total + ' 条，在名单中查看全部', 6));
  $('untouched-table').tBodies[0].replaceChildren(...untouched);
  $('leads-live').textContent = '实时更新 · ' + clock(Date.now());
}

function loadLeads() {
  getJson('/api/leads').then(renderLeads).catch(() => {});
}

let listSoon = null;
function onLeads(d) {
  renderLeads(d);
  // 名单's lead columns follow too.
  if (!$('tab-list').hidden) {
    clearTimeout(listSoon);
    listSoon = setTimeout(loadList, 100);
  }
}

let events = null;
function follow() {
  events = new EventSource('/api/events');
  events.addEventListener('progress', (e) => renderProgress(JSON.parse(e.data)));
  events.addEventListener('leads', (e) => onLeads(JSON.parse(e.data)));
  events.addEventListener('signedout', () => { events.close(); toSignIn(); });
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) {
      // Refused: signed out (getJson goes to sign-in), or the server has no
      // stream free: the figures once now, and a stream again soon.
      getJson('/api/progress').then((p) => { renderProgress(p); loadLeads(); setTimeout(follow, 5000); }).catch(() => {});
    } else {
      $('live-state').textContent = '连接中断，正在重连……';
    }
  };
}

// --- 新增 ---------------------------------------------------------------
let newData = null;
async function loadNew() {
  newData = await getJson('/api/new');
  const select = $('new-keyword');
  const chosen = select.value;
  const options = [el('option', '全部')];
  options[0].value = '';
  for (const k of newData.keywords) {
    const o = el('option', k.name);
    o.value = k.name;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.value = newData.keywords.some((k) => k.name === chosen) ? chosen : '';
  drawChart();
}

function drawChart() {
  if (!newData) return;
  const keyword = $('new-keyword').value;
  const found = newData.keywords.find((k) => k.name === keyword);
  const counts = keyword && found ? found.counts : newData.all;
  const days = newData.days;
  const total = counts.reduce((a, b) => a + b, 0);
  $('new-total').textContent = '最近 ' + days.length + ' 天新增 ' + total + ' 家公司' + (keyword ? '（' + keyword + '）' : '');
  const W = 760, H = 260, left = 44, bottom = 36, top = 16, right = 10;
  const max = Math.max(1, ...counts);
  const step = (W - left - right) / days.length;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  svg.setAttribute('width', W);
  svg.setAttribute('height', H);
  svg.setAttribute('role', 'img');
  const line = (x1, y1, x2, y2) => {
    const l = document.createElementNS(SVG, 'line');
    l.setAttribute('x1', x1); l.setAttribute('y1', y1); l.setAttribute('x2', x2); l.setAttribute('y2', y2);
    l.setAttribute('class', 'axis');
    svg.append(l);
  };
  const text = (x, y, s, anchor) => {
    const t = document.createElementNS(SVG, 'text');
    t.setAttribute('x', x); t.setAttribute('y', y);
    t.setAttribute('text-anchor', anchor || 'middle');
    t.textContent = s;
    svg.append(t);
  };
  line(left, H - bottom, W - right, H - bottom);
  line(left, top, left, H - bottom);
  text(left - 6, top + 4, String(max), 'end');
  text(left - 6, H - bottom, '0', 'end');
  days.forEach((day, i) => {
    const h = (counts[i] / max) * (H - top - bottom);
    const a = document.createElementNS(SVG, 'a');
    const params = new URLSearchParams({ day });
    if (keyword) params.set('keyword', keyword);
    a.setAttribute('href', '#list?' + params.toString());
    const r = document.createElementNS(SVG, 'rect');
    r.setAttribute('x', left + i * step + step * 0.15);
    r.setAttribute('y', H - bottom - h);
    r.setAttribute('width', step * 0.7);
    r.setAttribute('height', Math.max(h, counts[i] ? 1 : 0));
    r.setAttribute('class', 'bar');
    const title = document.createElementNS(SVG, 'title');
    title.textContent = day + '：' + counts[i] + ' 家';
    r.append(title);
    a.append(r);
    // An invisible strip over the whole day, so a day without bar is clickable too.
    const hit = document.createElementNS(SVG, 'rect');
    hit.setAttribute('x', left + i * step); hit.setAttribute('y', top);
    hit.setAttribute('width', step); hit.setAttribute('height', H - top - bottom);
    hit.setAttribute('fill-opacity', '0');
    hit.append(title.cloneNode(true));
    a.append(hit);
    svg.append(a);
    if (i % 5 === 0 || i === days.length - 1) text(left + i * step + step / 2, H - bottom + 16, day.slice(5));
  });
  $('chart').replaceChildren(svg);
}

// --- 名单 ---------------------------------------------------------------
const list = { q: '', mobile: false, keyword: '', day: '', sort: -1, desc: false, page: 0, pages: 1,
               status: '', owner: '', pool: false, due: false, untouched: false };
let listAsked = 0;

function listParams(withPage) {
  const p = new URLSearchParams();
  if (list.q) p.set('q', list.q);
  if (list.mobile) p.set('mobile', '1');
  if (list.keyword) p.set('keyword', list.keyword);
  if (list.day) p.set('day', list.day);
  if (list.status) p.set('status', list.status);
  if (list.owner) p.set('owner', list.owner);
  if (list.pool) p.set('pool', '1');
  if (list.due) p.set('due', '1');
  if (list.untouched) p.set('untouched', '1');
  if (list.sort >= 0) { p.set('sort', String(list.sort)); if (list.desc) p.set('desc', '1'); }
  if (withPage) p.set('page', String(list.page));
  return p;
}

async function loadList() {
  const asked = ++listAsked;
  const data = await getJson('/api/list?' + listParams(true).toString());
  if (asked !== listAsked) return;  // a newer question is on its way
  list.page = data.page;
  list.pages = data.pages;
  // Keywords to filter by.
  const select = $('keyword');
  const options = [el('option', '全部关键词')];
  options[0].value = '';
  for (const k of data.keywords) {
    const o = el('option', k);
    o.value = k;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.value = list.keyword;
  // Statuses and owners to filter by: 勿扰 and 已是客户 only when chosen.
  if (data.statuses) {
    const status = [el('option', '全部状态（不含勿扰、已是客户）')];
    status[0].value = '';
    data.statuses.forEach((s, i) => { const o = el('option', s); o.value = String(i); status.push(o); });
    const every = el('option', '全部状态（含勿扰、已是客户）');
    every.value = 'all';
    status.push(every);
    $('status').replaceChildren(...status);
    $('status').value = list.status;
    const owners = [el('option', '全部跟进人'), el('option', '无人跟进')];
    owners[0].value = '';
    owners[1].value = 'pool';
    for (const name of data.owners) { const o = el('option', name); o.value = 'owner:' + name; owners.push(o); }
    if (list.owner && !data.owners.includes(list.owner)) {
      const o = el('option', list.owner);
      o.value = 'owner:' + list.owner;
      owners.push(o);
    }
    $('owner').replaceChildren(...owners);
    $('owner').value = list.pool ? 'pool' : list.owner ? 'owner:' + list.owner : '';
  }
  // Headings: 关键词 (12), the twelve fields (0..11), 首次采集.
  const head = $('list-table').tHead.rows[0];
  const headings = [];
  const heading = (text, column) => {
    const th = el('th', text + (list.sort === column ? (list.desc ? ' ▼' : ' ▲') : ''));
    th.dataset.column = String(column);
    th.addEventListener('click', () => {
      if (list.sort !== column) { list.sort = column; list.desc = false; }
      else if (!list.desc) list.desc = true;
      else { list.sort = -1; list.desc = false; }
      list.page = 0;
      loadList();
    });
    headings.push(th);
  };
  heading('关键词', 12);
  data.columns.forEach((c, i) => heading(c, i));
  for (const c of data.leadColumns || []) headings.push(el('th', c, 'lead'));
  headings.push(el('th', '首次采集'));
  head.replaceChildren(...headings);
  const rows = data.rows.map((r) => {
    const tr = el('tr');
    tr.append(el('td', r.keyword));
    for (const f of r.fields) tr.append(el('td', f));
    if (data.leadColumns) {
      const l = r.lead || { owner: '', status: '', next: '', note: '', noteAll: '' };
      tr.append(el('td', l.owner, 'lead-owner'), el('td', l.status, 'lead-status'),
                el('td', l.next, 'lead-next'));
      const note = el('td', l.note, 'lead-note');
      if (l.noteAll !== l.note) note.title = l.noteAll;
      tr.append(note);
    }
    tr.append(el('td', r.first));
    return tr;
  });
  $('list-table').tBodies[0].replaceChildren(...rows);
  $('list-count').textContent = '共 ' + data.total + ' 家公司';
  $('page-info').textContent = '第 ' + (data.page + 1) + ' / ' + data.pages + ' 页';
  $('prev').disabled = data.page === 0;
  $('next').disabled = data.page + 1 >= data.pages;
  $('day-filter').hidden = !list.day;
  $('day-text').textContent = list.day ? list.day + ' 新增' : '';
  $('untouched-filter').hidden = !list.untouched;
  $('due').checked = list.due;
  const download = listParams(false);
  download.set('format', 'xlsx');
  $('dl-xlsx').href = '/download?' + download.toString();
  download.set('format', 'csv');
  $('dl-csv').href = '/download?' + download.toString();
}

function wireList() {
  let typing = null;
  $('q').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => { list.q = $('q').value.trim(); list.page = 0; loadList(); }, 250);
  });
  $('mobile').addEventListener('change', () => { list.mobile = $('mobile').checked; list.page = 0; loadList(); });
  $('keyword').addEventListener('change', () => { list.keyword = $('keyword').value; list.page = 0; loadList(); });
  $('day-clear').addEventListener('click', () => { list.day = ''; list.page = 0; loadList(); });
  $('status').addEventListener('change', () => { list.status = $('status').value; list.page = 0; loadList(); });
  $('owner').addEventListener('change', () => {
    const v = $('owner').value;
    list.pool = v === 'pool';
    list.owner = v.startsWith('owner:') ? v.slice(6) : '';
    list.page = 0;
    loadList();
  });
  $('due').addEventListener('change', () => { list.due = $('due').checked; list.page = 0; loadList(); });
  $('untouched-clear').addEventListener('click', () => { list.untouched = false; list.page = 0; loadList(); });
  $('prev').addEventListener('click', () => { if (list.page > 0) { list.page--; loadList(); } });
  $('next').addEventListener('click', () => { if (list.page + 1 < list.pages) { list.page++; loadList(); } });
}

document.addEventListener('DOMContentLoaded', () => {
  $('logout').form.addEventListener('submit', () => {
    leaving = true;
    if (events) events.close();
  });
  getJson('/api/me').then((me) => { $('user').textContent = me.user; }).catch(() => {});
  $('new-keyword').addEventListener('change', drawChart);
  wireList();
  window.addEventListener('hashchange', showTab);
  showTab();
  getJson('/api/progress').then(renderProgress).catch(() => {});
  loadLeads();
  follow();
});
