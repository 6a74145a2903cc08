// The route table: every page of the interface by its address; any other address redirects to "/".
import { lazy, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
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

// Root-cause pages by cause number (1 to 10).
const rootCausePages: Record<number, LazyExoticComponent<ComponentType<{ cause: number }>>> = {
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
  // The cause number is the id's leading digits: "3x" is cause 3.
  const digits = /^[0-9]+/.exec(id)?.[0];
  const cause = Number(digits);
  const Cause = digits === undefined ? undefined : rootCausePages[cause];
  return Cause ? <Cause cause={cause} /> : <Navigate to="/" replace />;
}

/** Every address of the interface and its page, in the order of the route table. */
export const ROUTES: { path: string; element: ReactNode }[] = [
  { path: '/', element: <HomeRoute home={<Home />} /> },
  { path: '/rootcause/:id', element: <RootCauseRoute /> },
  { path: '/transfer', element: <Transfer /> },
  { path: '/login', element: <Login /> },
  { path: '/pairing', element: <Pairing /> },
  { path: '/bound-conflict', element: <BoundConflict /> },
  { path: '/settings', element: <Settings /> },
  { path: '/devices', element: <DeviceList /> },
  { path: '/devices/:deviceId', element: <DevicePage /> },
  { path: '/locations', element: <Locations /> },
  { path: '/approvals', element: <Approvals /> },
  { path: '/work', element: <WorkHome /> },
  { path: '/managed', element: <ManagedHome /> },
  { path: '/software', element: <Software /> },
  { path: '/hardware', element: <Hardware /> },
  { path: '/skills', element: <Skills /> },
  { path: '/support', element: <Support /> },
  { path: '/biz', element: <BizTeams /> },
  { path: '/biz/teams/:teamId', element: <BizTeamDetail /> },
  { path: '/account', element: <Account /> },
  { path: '/service/:serviceKey', element: <ServiceDetail /> },
  { path: '/refund', element: <Refund /> },
  { path: '/referral', element: <Referral /> },
  { path: '/feedback', element: <Feedback /> },
  { path: '/reinstall', element: <Reinstall /> },
];

export function AppRoutes() {
  return (
    <Routes>
      {ROUTES.map(({ path, element }) => (
        <Route key={path} path={path} element={element} />
      ))}
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
