// The route table. A page joins it when it is built; until then its address redirects to "/".
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { Navigate, Route, Routes, useParams } from 'react-router';
import HomeRoute from './HomeRoute';

const Home = lazy(() => import('../pages/diagnosis/Home'));
const Transfer = lazy(() => import('../pages/linkage/Transfer'));
const Login = lazy(() => import('../pages/identity/Login'));
const Pairing = lazy(() => import('../pages/identity/Pairing'));
const BoundConflict = lazy(() => import('../pages/identity/BoundConflict'));
const Settings = lazy(() => import('../pages/shell/Settings'));
const DeviceList = lazy(() => import('../pages/account/DeviceList'));
const DevicePage = lazy(() => import('../pages/account/DevicePage'));
const Locations = lazy(() => import('../pages/account/Locations'));
const Approvals = lazy(() => import('../pages/account/Approvals'));
const WorkHome = lazy(() => import('../pages/account/WorkHome'));
const ManagedHome = lazy(() => import('../pages/account/ManagedHome'));
const Account = lazy(() => import('../pages/billing/Account'));
const ServiceDetail = lazy(() => import('../pages/billing/ServiceDetail'));
const Refund = lazy(() => import('../pages/billing/Refund'));
const Referral = lazy(() => import('../pages/billing/Referral'));
const Feedback = lazy(() => import('../pages/billing/Feedback'));
const RootCause3_Disk = lazy(() => import('../pages/diagnosis/RootCause3_Disk'));
const RootCausePlaceholder = lazy(() => import('../pages/diagnosis/RootCausePlaceholder'));
const Software = lazy(() => import('../pages/diagnosis/Software'));
const Hardware = lazy(() => import('../pages/diagnosis/Hardware'));
const Skills = lazy(() => import('../pages/diagnosis/Skills'));
const Support = lazy(() => import('../pages/assistant/Support'));
const BizTeams = lazy(() => import('../pages/teams/BizTeams'));
const BizTeamDetail = lazy(() => import('../pages/teams/BizTeamDetail'));
const Reinstall = lazy(() => import('../pages/reinstall/Reinstall'));

// The addresses whose pages this build has; a page is added here as it joins the table below.
const builtRoutes = new Set<string>([
  '/',
  '/transfer',
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((id) => `/rootcause/${id}`),
]);
for (const path of ['/login', '/pairing', '/bound-conflict', '/settings']) builtRoutes.add(path);
for (const path of ['/devices', '/locations', '/approvals', '/work', '/managed']) builtRoutes.add(path);
for (const path of ['/software', '/hardware', '/skills', '/support', '/biz']) builtRoutes.add(path);
for (const path of ['/account', '/refund', '/referral', '/feedback']) builtRoutes.add(path);
builtRoutes.add('/reinstall');

/** Whether `path` leads to a page of its own rather than back to "/". */
export function routeIsBuilt(path: string): boolean {
  return builtRoutes.has(path);
}

// Root-cause pages by cause number (1 to 10).
const rootCausePages: Record<number, LazyExoticComponent<ComponentType>> = {
  1: RootCausePlaceholder,
  2: RootCausePlaceholder,
  3: RootCause3_Disk,
  4: RootCausePlaceholder,
  5: RootCausePlaceholder,
  6: RootCausePlaceholder,
  7: RootCausePlaceholder,
  8: RootCausePlaceholder,
  9: RootCausePlaceholder,
  10: RootCausePlaceholder,
};

function RootCauseRoute() {
  const { id = '' } = useParams();
  const Cause = /^[0-9]+$/.test(id) ? rootCausePages[Number(id)] : undefined;
  return Cause ? <Cause /> : <Navigate to="/" replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeRoute home={<Home />} />} />
      <Route path="/rootcause/:id" element={<RootCauseRoute />} />
      <Route path="/transfer" element={<Transfer />} />
      <Route path="/login" element={<Login />} />
      <Route path="/pairing" element={<Pairing />} />
      <Route path="/bound-conflict" element={<BoundConflict />} />
      <Route path="/settings" element={<Settings />} />
      <Route path="/devices" element={<DeviceList />} />
      <Route path="/devices/:deviceId" element={<DevicePage />} />
      <Route path="/locations" element={<Locations />} />
      <Route path="/approvals" element={<Approvals />} />
      <Route path="/work" element={<WorkHome />} />
      <Route path="/managed" element={<ManagedHome />} />
      <Route path="/software" element={<Software />} />
      <Route path="/hardware" element={<Hardware />} />
      <Route path="/skills" element={<Skills />} />
      <Route path="/support" element={<Support />} />
      <Route path="/biz" element={<BizTeams />} />
      <Route path="/biz/teams/:teamId" element={<BizTeamDetail />} />
      <Route path="/account" element={<Account />} />
      <Route path="/service/:serviceKey" element={<ServiceDetail />} />
      <Route path="/refund" element={<Refund />} />
      <Route path="/referral" element={<Referral />} />
      <Route path="/feedback" element={<Feedback />} />
      <Route path="/reinstall" element={<Reinstall />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
